// Times `desktop_invoke` "system.arch" round trips through the window's bridge in samples taken
// in turns with a socket client of the same host (bench/gtk_bridge.py): the page takes sample i
// once agent state "bridge-turn" says {turn: i}, and saves every sample so far (milliseconds per
// call) as agent state "bridge-bench". WebKit coarsens performance.now() to whole milliseconds, so
// each sample times a batch of calls.
'use strict';
const SAMPLES = 30;
const PER_SAMPLE = 20;
const WARMUP = 30;

async function bench() {
  const ipc = window.__VELKOR_IPC__;
  const invoke = (command, payload) => ipc.invoke('desktop_invoke', {request: {command, payload}});
  const call = () => invoke('system.arch', null);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (let i = 0; i < WARMUP; i++) await call();
  const samples = [];
  await invoke('agent.saveState', {agentId: 'bridge-bench', state: {samples, perSample: PER_SAMPLE}});
  for (let i = 0; i < SAMPLES; i++) {
    for (;;) {
      const turn = await invoke('agent.loadState', {agentId: 'bridge-turn'});
      if (turn && turn.turn === i) break;
      // Seldom enough that the client's own sample is hardly ever timed beside a poll.
      await sleep(20);
    }
    const start = performance.now();
    for (let j = 0; j < PER_SAMPLE; j++) await call();
    samples.push((performance.now() - start) / PER_SAMPLE);
    await invoke('agent.saveState', {agentId: 'bridge-bench', state: {samples, perSample: PER_SAMPLE}});
  }
}

if (window.__VELKOR_IPC__ && document.visibilityState === 'visible') {
  window.addEventListener('DOMContentLoaded', () => { bench(); });
}
