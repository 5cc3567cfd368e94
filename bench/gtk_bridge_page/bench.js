// Times `desktop_invoke` "system.arch" round trips through the window's bridge, one after the
// other, and saves the median (milliseconds per call) as agent state "bridge-bench". WebKit
// coarsens performance.now() to whole milliseconds, so each sample times a batch of calls.
'use strict';
const SAMPLES = 30;
const PER_SAMPLE = 20;
const CALLS = SAMPLES * PER_SAMPLE;
const WARMUP = 30;

async function bench() {
  const ipc = window.__VELKOR_IPC__;
  const call = () => ipc.invoke('desktop_invoke', {request: {command: 'system.arch', payload: null}});
  for (let i = 0; i < WARMUP; i++) await call();
  const times = [];
  for (let i = 0; i < SAMPLES; i++) {
    const start = performance.now();
    for (let j = 0; j < PER_SAMPLE; j++) await call();
    times.push((performance.now() - start) / PER_SAMPLE);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  await ipc.invoke('desktop_invoke', {request: {command: 'agent.saveState',
    payload: {agentId: 'bridge-bench', state: {medianMs: median, calls: CALLS}}}});
}

if (window.__VELKOR_IPC__ && document.visibilityState === 'visible') {
  window.addEventListener('DOMContentLoaded', () => { bench(); });
}
