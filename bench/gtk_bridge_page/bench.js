// Times `desktop_invoke` "system.arch" round trips through the window's bridge, one after the
// other, and saves the median (milliseconds) as agent state "bridge-bench".
'use strict';
const CALLS = 300;
const WARMUP = 30;

async function bench() {
  const ipc = window.__VELKOR_IPC__;
  const call = () => ipc.invoke('desktop_invoke', {request: {command: 'system.arch', payload: null}});
  for (let i = 0; i < WARMUP; i++) await call();
  const times = [];
  for (let i = 0; i < CALLS; i++) {
    const start = performance.now();
    await call();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  await ipc.invoke('desktop_invoke', {request: {command: 'agent.saveState',
    payload: {agentId: 'bridge-bench', state: {medianMs: median, calls: CALLS}}}});
}

if (window.__VELKOR_IPC__ && document.visibilityState === 'visible') {
  window.addEventListener('DOMContentLoaded', () => { bench(); });
}
