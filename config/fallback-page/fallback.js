// The stand-in page shown when the launcher was built without its front end. It speaks the
// same bridge as the real one: it installs the event handler, says it is ready, loads the
// application information and shows the window unless the launcher started minimized.
const key = window.__QELM_IPC_KEY__;

async function invoke(command, args = {}) {
  const r = await fetch(`ipc://localhost/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Qelm-Key': key },
    body: JSON.stringify(args),
  });
  const type = r.headers.get('Content-Type') || '';
  const body = type.startsWith('application/json') ? await r.json() : await r.text();
  if (!r.ok) throw body;
  return body;
}

const windowOp = (op, extra = {}) => invoke('__window', { op, ...extra });

window.__qelmDispatch = (name, payload) => console.log('event', name, JSON.stringify(payload));

function startDragOn(el) {
  let down = null;
  el.addEventListener('mousedown', (e) => { if (e.button === 0 && !e.target.closest('button')) down = e; });
  el.addEventListener('mousemove', (e) => {
    if (down && (e.buttons & 1) && Math.hypot(e.screenX - down.screenX, e.screenY - down.screenY) >= 4) {
      down = null;
      windowOp('start_drag');
    }
  });
  el.addEventListener('mouseup', () => { down = null; });
  el.addEventListener('dblclick', (e) => { if (!e.target.closest('button')) windowOp('toggle_maximize'); });
}

async function main() {
  startDragOn(document.getElementById('titlebar'));
  document.getElementById('min').onclick = () => windowOp('minimize');
  document.getElementById('max').onclick = () => windowOp('toggle_maximize');
  document.getElementById('close').onclick = () => windowOp('close');
  await invoke('__ready');
  let info = {};
  try {
    info = await invoke('app_info');
  } catch (e) {
    console.error('app_info failed', e);
  }
  const dl = document.getElementById('info');
  for (const [k, v] of Object.entries(info)) {
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = JSON.stringify(v);
    dl.append(dt, dd);
  }
  if (!info.start_minimized) await windowOp('show');
}

main();
