// The page the end-to-end tests drive. It never shows the window and never says it is
// ready by itself: the tests decide when, through WebDriver.
window.qelmTest = {
  events: [],
  // Calls the bridge; answers {status, type, body} or {error}.
  async call(command, args, opts = {}) {
    const key = 'key' in opts ? opts.key : window.__QELM_IPC_KEY__;
    const headers = { 'Content-Type': 'application/json' };
    if (key !== undefined && key !== null) headers['X-Qelm-Key'] = key;
    const method = opts.method || 'POST';
    try {
      const r = await fetch(`ipc://localhost/${command}`, {
        method,
        headers,
        body: method === 'GET' ? undefined : ('raw' in opts ? opts.raw : JSON.stringify(args ?? {})),
      });
      return { status: r.status, type: r.headers.get('Content-Type'), body: await r.text() };
    } catch (e) {
      return { error: String(e) };
    }
  },
  record() {
    window.__qelmDispatch = (name, payload) => window.qelmTest.events.push([name, payload]);
  },
};
