// Drives the IPC bridge from a window's top-level page and reports what it saw through the bridge
// (agent "bridge-report", written once per host by the first visible window, the main one).
'use strict';

const ipc = window.__VELKOR_IPC__;
const widgetUrl = 'tarn-widget://localhost/';

function desktop(command, payload) {
  return ipc.invoke('desktop_invoke', {request: {command: command, payload: payload}});
}

function settle(promise) {
  return promise.then(value => ({ok: value}), error => ({error: String(error)}));
}

function sleep(ms) {
  return new Promise(resolve => setTimeout(resolve, ms));
}

// Messages from the widget frames, by frame, as they arrive.
const fromFrames = new Map();
window.addEventListener('message', event => {
  for (const [name, frame] of frameByName) {
    if (event.source === frame.contentWindow) fromFrames.get(name).push(event.data);
  }
});
const frameByName = new Map();

function addWidgetFrame(name) {
  const frame = document.createElement('iframe');
  frame.src = widgetUrl + name;
  fromFrames.set(name, []);
  frameByName.set(name, frame);
  document.body.appendChild(frame);
  return frame;
}

async function waitFor(name, predicate, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const found = fromFrames.get(name).find(predicate);
    if (found) return found;
    await sleep(25);
  }
  return null;
}

// The widget's first render: reports through postMessage what works and what is blocked.
const probeHtml = `<!doctype html><html><body><script>
  const report = {type: 'widget-report', inline: true, violations: []};
  document.addEventListener('securitypolicyviolation', e => report.violations.push(e.violatedDirective));
  report.hasIpc = typeof window.__VELKOR_IPC__ !== 'undefined';
  try {
    window.webkit.messageHandlers.velkor.postMessage(JSON.stringify({type: 'invoke', id: 1, cmd: 'desktop_invoke',
      args: {request: {command: 'board.create', payload: {workspaceId: 'ws-widget', name: 'from-widget'}}}}));
    report.posted = true;
  } catch (e) { report.posted = String(e); }
  try { parent.__VELKOR_IPC__.invoke('desktop_invoke', {request: {command: 'board.create',
      payload: {workspaceId: 'ws-widget', name: 'from-widget-parent'}}}); report.parentIpc = true; }
  catch (e) { report.parentIpc = false; }
  fetch('velkor-app://localhost/index.html').then(() => { report.fetch = 'loaded'; }, () => { report.fetch = 'blocked'; });
  const img = new Image();
  img.onload = () => { report.dataImage = 'loaded'; };
  img.onerror = () => { report.dataImage = 'failed'; };
  img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  report.nestedLoaded = false;
  window.addEventListener('message', e => { if (e.data && e.data.type === 'tarn-widget-ready') report.nestedLoaded = true; });
  const nested = document.createElement('iframe');
  nested.src = 'tarn-widget://localhost/nested';
  document.body.appendChild(nested);
  const form = document.createElement('form');
  form.action = 'velkor-app://localhost/index.html?submitted=1';
  form.method = 'get';
  document.body.appendChild(form);
  try { form.submit(); report.submitCalled = true; } catch (e) { report.submitCalled = String(e); }
  setTimeout(() => { report.stillHere = true; parent.postMessage(report, '*'); }, 1500);
<\/script></body></html>`;

async function scenarios() {
  const report = {};
  report.label = await settle(desktop('system.arch', null));
  report.created = await settle(desktop('board.create', {workspaceId: 'ws-bridge', name: 'from-bridge'}));
  // The host's events reach the page's listeners; a listener that stopped hears nothing more.
  const heard = [];
  const stop = ipc.listen('desktop.board.updated', e => heard.push(e));
  const boardId = report.created.ok ? report.created.ok.id : '';
  report.saved = await settle(desktop('board.saveLayout', {snapshot: {boardId: boardId, marker: 'bridge'}}));
  for (let i = 0; i < 200 && heard.length === 0; ++i) await sleep(25);
  stop();
  await settle(desktop('board.saveLayout', {snapshot: {boardId: boardId, marker: 'after-stop'}}));
  await sleep(300);
  report.heard = heard;

  // A message the host refuses before reading it (too many values) is still answered: its promise
  // settles with the refusal rather than waiting forever.
  const unanswered = sleep(20000).then(() => ({error: 'no answer'}));
  report.tooMany = await Promise.race([
    settle(desktop('system.arch', {values: new Array(4000001).fill(0)})), unanswered]);

  // A frame of another origin (the widget scheme's opaque sandbox) posting with a guessed secret.
  addWidgetFrame('other');
  const otherReady = await waitFor('other', d => d && d.type === 'tarn-widget-ready', 10000);
  frameByName.get('other').contentWindow.postMessage({type: 'tarn-widget-render', html: `<script>
    try { window.webkit.messageHandlers.velkor.postMessage(JSON.stringify({secret: '0'.repeat(64), type: 'invoke',
      id: 1, cmd: 'desktop_invoke', args: {request: {command: 'board.create',
      payload: {workspaceId: 'ws-other', name: 'from-other-origin'}}}})); } catch (e) { }
    parent.postMessage({type: 'other-done', hasIpc: typeof window.__VELKOR_IPC__ !== 'undefined'}, '*');
  <\/script>`}, '*');
  const otherDone = otherReady && waitFor('other', d => d && d.type === 'other-done', 5000);
  report.other = await otherDone;
  await sleep(300);
  report.unknown = await settle(ipc.invoke('no_such_command', {}));
  report.badArgs = await settle(ipc.invoke('desktop_invoke', {}));

  // Two widget frames: "one" is probed; "two" tries to render into "one" (not its parent).
  addWidgetFrame('one');
  addWidgetFrame('two');
  report.readyOne = !!(await waitFor('one', d => d && d.type === 'tarn-widget-ready', 10000));
  report.readyTwo = !!(await waitFor('two', d => d && d.type === 'tarn-widget-ready', 10000));
  const one = frameByName.get('one').contentWindow;
  const two = frameByName.get('two').contentWindow;
  two.postMessage({type: 'tarn-widget-render', html: `<script>
      parent.frames[0].postMessage({type: 'tarn-widget-render',
        html: '<script>parent.postMessage({type: "widget-report", hijacked: true}, "*")<\\/script>'}, '*');
      parent.postMessage({type: 'sent-hijack'}, '*');
    <\/script>`}, '*');
  report.sentHijack = !!(await waitFor('two', d => d && d.type === 'sent-hijack', 5000));
  await sleep(300);
  one.postMessage({type: 'tarn-widget-render', html: 42}, '*');
  await sleep(300);
  one.postMessage({type: 'tarn-widget-render', html: probeHtml}, '*');
  one.postMessage({type: 'tarn-widget-render', html: '<script>parent.postMessage({type: "widget-report", second: true}, "*")<\/script>'}, '*');
  report.widget = await waitFor('one', d => d && d.type === 'widget-report' && d.stillHere, 10000);
  await sleep(500);
  report.widgetMessages = fromFrames.get('one').filter(d => d && d.type === 'widget-report').length;

  // A top-level page of another scheme is refused: this page stays.
  try { window.location.href = widgetUrl + 'top'; } catch (e) { }
  await sleep(1000);
  report.stayed = window.location.href;
  report.done = true;
  return report;
}

function visible() {
  return new Promise(resolve => {
    const check = () => {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', check);
      resolve();
    };
    document.addEventListener('visibilitychange', check);
    check();
  });
}

async function main() {
  const label = (await settle(ipc.invoke('desktop_invoke', {request: {command: 'agent.saveState',
    payload: {agentId: 'bridge-loaded', state: {at: location.href}}}})));
  if (location.search.indexOf('bench') >= 0) return;
  // The first window seen reports, once it is seen: a test may hide the main window before a
  // slow page has loaded, and the report then waits for it to be shown again.
  await visible();
  // Once per host: the overlays load this page too, and are shown only after the main window
  // has reported.
  const earlier = await settle(desktop('agent.loadState', {agentId: 'bridge-report'}));
  if (earlier.ok) return;
  const report = await scenarios();
  report.loaded = label;
  await desktop('agent.saveState', {agentId: 'bridge-report', state: report});
  // Pages that need no response from a server are refused too: after each, this page is still
  // here to say so.
  const stays = [];
  for (const away of ['about:blank', 'data:text/html,<p>away</p>', 'tarn-widget://localhost/again']) {
    try { window.location.href = away; } catch (e) { }
    await sleep(700);
    stays.push(window.location.href);
  }
  await desktop('agent.saveState', {agentId: 'bridge-stayed', state: {stays: stays}});
}

if (ipc) {
  window.addEventListener('DOMContentLoaded', () => { main(); });
}
