// The Node half of the hybrid Camoufox double: runs playwright-core with Debian chromium and
// serves the Python proxies of sync_api.py over JSON lines on stdin/stdout.
//
// One request line, one reply line, strictly in turn (the Python side sends the next request only
// after the reply). Requests: {"id", "target", "method", "args"}; replies: {"id", "result"} or
// {"id", "error": {"name", "message"}}, each carrying "events", the page events queued since the
// previous reply, which the Python side delivers to its handlers before its call returns.
// Pages, the context and element handles are referenced by ids; a locator is described by its page
// id and its steps, so it needs no id. When stdin closes, the context (and so chromium) is closed
// and the process exits; playwright-core's own exit hook kills the browser's process group should
// the close not finish.

import { createRequire } from 'node:module';
import * as readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../../../npm/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const kMaxQueuedEvents = 5000;
const objects = new Map();  // id -> context, page or element handle
const idsOf = new Map();    // page -> id (pages come back from several calls as the same id)
let nextId = 1;
let context = null;
let contextId = null;
const events = [];
const subscriptions = new Set();  // "<targetId>:<event>"

function remember(object) {
  if (idsOf.has(object)) return idsOf.get(object);
  const id = nextId++;
  objects.set(id, object);
  idsOf.set(object, id);
  return id;
}

function pageRef(page) {
  return { $ref: remember(page), type: 'Page' };
}

function queueEvent(target, name, payload) {
  if (!subscriptions.has(`${target}:${name}`)) return;
  events.push({ target, name, payload });
  if (events.length > kMaxQueuedEvents) events.shift();
}

function requestPayload(request, response) {
  const failure = request.failure();
  return {
    url: request.url(),
    method: request.method(),
    resource_type: request.resourceType(),
    failure: failure ? failure.errorText : null,
    response: response ? { status: response.status(), ok: response.ok() } : null,
  };
}

function watchPage(page) {
  const id = remember(page);
  page.on('console', (message) => queueEvent(id, 'console', { type: message.type(), text: message.text() }));
  page.on('crash', () => queueEvent(id, 'crash', pageRef(page)));
  page.on('requestfailed', (request) => queueEvent(id, 'requestfailed', requestPayload(request, null)));
  page.on('requestfinished', (request) => {
    request.response().then(
        (response) => queueEvent(id, 'requestfinished', requestPayload(request, response)),
        () => queueEvent(id, 'requestfinished', requestPayload(request, null)));
  });
  return id;
}

// Python's evaluate(expression) calls the expression when it evaluates to a function (with the
// element first for a locator or handle); playwright-core's evaluate of a string never does.
function normalizeExpression(expression) {
  let text = String(expression).trim();
  if (/^(async)?\s*function(\s|\()/.test(text)) text = `(${text})`;
  return text;
}

function evaluateOnPage(page, expression, arg) {
  return page.evaluate(([text, value]) => {
    let result = (0, eval)(text);
    if (typeof result === 'function') result = result(value);
    return result;
  }, [normalizeExpression(expression), arg ?? null]);
}

function evaluateOnElement(target, expression, arg) {
  return target.evaluate((element, [text, value]) => {
    let result = (0, eval)(text);
    if (typeof result === 'function') result = result(element, value);
    return result;
  }, [normalizeExpression(expression), arg ?? null]);
}

function buildLocator(description) {
  const page = objects.get(description.page);
  let locator = null;
  for (const step of description.steps) {
    if (step[0] === 'locator') locator = locator ? locator.locator(step[1]) : page.locator(step[1]);
    else if (step[0] === 'first') locator = locator.first();
  }
  return locator;
}

function options(kwargs, names) {
  const out = {};
  for (const [python, js] of names) {
    if (kwargs[python] !== undefined && kwargs[python] !== null) out[js] = kwargs[python];
  }
  return out;
}

const kTimeout = [['timeout', 'timeout']];

async function launch(args, kwargs) {
  const headless = true;  // no display here: "virtual" and false also run headless
  const launchOptions = {
    executablePath: fileURLToPath(new URL('chromium-child', import.meta.url)),
    headless,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  };
  if (typeof kwargs.locale === 'string') launchOptions.locale = kwargs.locale;
  context = await chromium.launchPersistentContext(String(kwargs.user_data_dir), launchOptions);
  contextId = remember(context);
  context.on('page', (page) => {
    watchPage(page);
    queueEvent(contextId, 'page', pageRef(page));
  });
  for (const page of context.pages()) watchPage(page);
  return { $ref: contextId, type: 'BrowserContext' };
}

async function callContext(method, args, kwargs) {
  switch (method) {
    case 'pages': return context.pages().map(pageRef);
    case 'new_page': return pageRef(await context.newPage());
    case 'close': await context.close(); return null;
  }
  throw new Error(`hybrid double: BrowserContext.${method} is not supported`);
}

async function callPage(page, method, args, kwargs) {
  switch (method) {
    case 'set_default_timeout': page.setDefaultTimeout(args[0]); return null;
    case 'set_default_navigation_timeout': page.setDefaultNavigationTimeout(args[0]); return null;
    case 'goto':
      await page.goto(args[0], options(kwargs, [['wait_until', 'waitUntil'], ...kTimeout]));
      return null;
    case 'go_back': await page.goBack(options(kwargs, [['wait_until', 'waitUntil'], ...kTimeout])); return null;
    case 'go_forward':
      await page.goForward(options(kwargs, [['wait_until', 'waitUntil'], ...kTimeout]));
      return null;
    case 'url': return page.url();
    case 'title': return await page.title();
    case 'is_closed': return page.isClosed();
    case 'close': await page.close(); return null;
    case 'bring_to_front': await page.bringToFront(); return null;
    case 'screenshot': {
      const buffer = await page.screenshot(
          options(kwargs, [['full_page', 'fullPage'], ['type', 'type'], ['quality', 'quality'], ...kTimeout]));
      return { $bytes: buffer.toString('base64') };
    }
    case 'set_viewport_size': await page.setViewportSize(args[0]); return null;
    case 'evaluate': return await evaluateOnPage(page, args[0], args[1]);
    case 'mouse.wheel': await page.mouse.wheel(args[0], args[1]); return null;
    case 'keyboard.press': await page.keyboard.press(args[0]); return null;
    case 'wait_for_timeout': await page.waitForTimeout(args[0]); return null;
    case 'wait_for_selector': {
      const handle = await page.waitForSelector(args[0], options(kwargs, kTimeout));
      return handle ? { $ref: remember(handle), type: 'ElementHandle' } : null;
    }
  }
  throw new Error(`hybrid double: Page.${method} is not supported`);
}

function selectValues(kwargs) {
  const listOf = (value) => (value === undefined || value === null ? [] : Array.isArray(value) ? value : [value]);
  return [
    ...listOf(kwargs.value).map((value) => ({ value: String(value) })),
    ...listOf(kwargs.label).map((label) => ({ label: String(label) })),
  ];
}

async function callLocator(locator, method, args, kwargs) {
  switch (method) {
    case 'count': return await locator.count();
    case 'element_handle':
      return { $ref: remember(await locator.elementHandle(options(kwargs, kTimeout))), type: 'ElementHandle' };
    case 'click': await locator.click(options(kwargs, [['force', 'force'], ...kTimeout])); return null;
    case 'fill': await locator.fill(String(args[0]), options(kwargs, kTimeout)); return null;
    case 'press': await locator.press(args[0], options(kwargs, kTimeout)); return null;
    case 'hover': await locator.hover(options(kwargs, kTimeout)); return null;
    case 'select_option': return await locator.selectOption(selectValues(kwargs), options(kwargs, kTimeout));
    case 'set_checked': await locator.setChecked(Boolean(args[0]), options(kwargs, kTimeout)); return null;
    case 'set_input_files': await locator.setInputFiles(args[0], options(kwargs, kTimeout)); return null;
    case 'drag_to': await locator.dragTo(buildLocator(args[0]), options(kwargs, kTimeout)); return null;
    case 'inner_text': return await locator.innerText(options(kwargs, kTimeout));
    case 'evaluate': return await evaluateOnElement(locator, args[0], args[1]);
  }
  throw new Error(`hybrid double: Locator.${method} is not supported`);
}

async function dispatch(request) {
  const { target, method } = request;
  const args = request.args || [];
  const kwargs = request.kwargs || {};
  if (method === 'launch') return await launch(args, kwargs);
  if (method === 'subscribe') {
    subscriptions.add(`${target}:${args[0]}`);
    // With a dialog listener playwright-core leaves dialogs open; dismiss them here at once so a
    // click that opens an alert still completes, and hand the event over for the record.
    if (args[0] === 'dialog' && !subscriptions.has(`${target}:dialog:attached`)) {
      subscriptions.add(`${target}:dialog:attached`);
      objects.get(target).on('dialog', (dialog) => {
        queueEvent(target, 'dialog', { type: dialog.type(), message: dialog.message() });
        dialog.dismiss().catch(() => {});
      });
    }
    return null;
  }
  if (typeof target === 'object' && target !== null) return await callLocator(buildLocator(target), method, args, kwargs);
  const object = objects.get(target);
  if (object === undefined) throw new Error(`hybrid double: unknown object ${target}`);
  if (object === context) return await callContext(method, args, kwargs);
  if (typeof object.goto === 'function') return await callPage(object, method, args, kwargs);
  if (method === 'evaluate') return await evaluateOnElement(object, args[0], args[1]);
  throw new Error(`hybrid double: ElementHandle.${method} is not supported`);
}

// JSON has no NaN or infinities; page scripts can give them (a box measured in a 0-wide window).
function encode(value) {
  return JSON.stringify(value, (key, item) => {
    if (typeof item === 'number' && !Number.isFinite(item)) return { $float: String(item) };
    return item === undefined ? null : item;
  });
}

function reply(message) {
  message.events = events.splice(0, events.length);
  process.stdout.write(`${encode(message)}\n`);
}

let closing = false;
async function shutDown() {
  if (closing) return;
  closing = true;
  const guard = setTimeout(() => process.exit(0), 10000);
  try {
    if (context) await context.close();
  } catch {
    // The browser may be gone already.
  }
  clearTimeout(guard);
  process.exit(0);
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
let chain = Promise.resolve();
lines.on('line', (line) => {
  chain = chain.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
    } catch (error) {
      reply({ id: null, error: { name: 'Error', message: `hybrid double: bad request line: ${error.message}` } });
      return;
    }
    try {
      const result = await dispatch(request);
      reply({ id: request.id, result: result === undefined ? null : result });
    } catch (error) {
      const name = error && error.name === 'TimeoutError' ? 'TimeoutError' : 'Error';
      reply({ id: request.id, error: { name, message: String(error && error.message ? error.message : error) } });
    }
  });
});
lines.on('close', () => { chain.then(shutDown, shutDown); });
