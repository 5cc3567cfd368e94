// Runs page functions that the host hands to chrome-devtools-mcp against a stand-in page, so the
// tests can watch what they do without a browser.
//
// Usage: node page_function_harness.mjs '<JSON array of runs>'
// Each run is {"function": source text, "clock": "virtual" | "real", "timeline": [states]}, a
// state being {"at": ms, "body": page text or null for a page without a body, "selectors": [the
// selectors that match an element]}. The state shown is the last one whose "at" has passed.
// Under the virtual clock, Date.now() starts at 0 and every timer moves it forward by its delay at
// once, so long waits cost nothing and times are exact.
//
// Prints one JSON array: per run {"ok", "value" or "error", "elapsed", "looks", "timers",
// "scrolls"}, where "looks" are the times the function read the page body, "timers" the delays it
// asked for and "scrolls" the [x, y] pairs given to window.scrollBy.

const realSetTimeout = globalThis.setTimeout;
const realDateNow = Date.now;

async function run(pageRun) {
  const timeline = pageRun.timeline ?? [{ at: 0, body: '', selectors: [] }];
  const virtual = pageRun.clock !== 'real';
  let virtualNow = 0;
  const start = performance.now();
  const elapsed = () => (virtual ? virtualNow : Math.round(performance.now() - start));
  const state = () => {
    let shown = timeline[0];
    for (const entry of timeline) {
      if (entry.at <= elapsed()) shown = entry;
    }
    return shown;
  };
  const report = { looks: [], timers: [], scrolls: [] };

  if (virtual) {
    Date.now = () => virtualNow;
    globalThis.setTimeout = (callback, ms) => {
      report.timers.push(ms);
      setImmediate(() => {
        virtualNow += Math.max(0, Number(ms) || 0);
        callback();
      });
    };
  } else {
    Date.now = realDateNow;
    globalThis.setTimeout = (callback, ms) => {
      report.timers.push(ms);
      return realSetTimeout(callback, ms);
    };
  }
  globalThis.document = {
    get body() {
      report.looks.push(elapsed());
      const body = state().body;
      return body === null || body === undefined ? null : { innerText: body };
    },
    querySelector(selector) {
      return (state().selectors ?? []).includes(selector) ? { matched: selector } : null;
    },
  };
  globalThis.window = {
    scrollBy(x, y) {
      report.scrolls.push([x, y]);
    },
  };

  try {
    // Indirect eval: the function sees only the globals above, as in a page.
    const fn = (0, eval)(`(${pageRun.function})`);
    report.value = await fn();
    report.ok = true;
  } catch (error) {
    report.ok = false;
    report.error = error instanceof Error ? error.message : String(error);
  }
  report.elapsed = elapsed();
  return report;
}

const results = [];
for (const pageRun of JSON.parse(process.argv[2])) results.push(await run(pageRun));
process.stdout.write(JSON.stringify(results));
