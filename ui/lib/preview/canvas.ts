// The preview's canvas and its WebGL context outlive the viewer that draws on them and pass to the
// next one. Under software rendering every fresh context leaves the web process several MiB it never
// gives back, and a dropped context is freed only when the collector runs. When a viewer hands the
// canvas back, the GL objects it left on the context are deleted and the listeners it left on the
// canvas are taken off (they would keep the old viewer alive), so every viewer starts clean.

const KINDS = ['Buffer', 'Framebuffer', 'Program', 'Query', 'Renderbuffer', 'Sampler', 'Shader', 'Texture',
  'TransformFeedback', 'VertexArray'] as const;

type Context = WebGLRenderingContext | WebGL2RenderingContext;
type Listener = [string, EventListenerOrEventListenerObject, boolean | EventListenerOptions | undefined];

interface Held {
  gl: Context | null;
  // GL objects made and not yet deleted, with the name of their delete call.
  made: Map<object, string>;
  listeners: Listener[];
}

const held = new WeakMap<HTMLCanvasElement, Held>();
let kept: HTMLCanvasElement | null = null;

function track(gl: Context, made: Map<object, string>): void {
  // The calls are replaced by name on this one context object, so they are reached through Reflect.
  for (const kind of KINDS) {
    const create: unknown = Reflect.get(gl, `create${kind}`), remove: unknown = Reflect.get(gl, `delete${kind}`);
    if (typeof create !== 'function' || typeof remove !== 'function') continue;
    Reflect.set(gl, `create${kind}`, (...args: unknown[]) => {
      const object: unknown = Reflect.apply(create, gl, args);
      if (object && typeof object === 'object') made.set(object, `delete${kind}`);
      return object;
    });
    Reflect.set(gl, `delete${kind}`, (object: unknown) => {
      if (object && typeof object === 'object') made.delete(object);
      return Reflect.apply(remove, gl, [object]);
    });
  }
}

function fresh(): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  const state: Held = { gl: null, made: new Map(), listeners: [] };
  held.set(canvas, state);
  // The first context asked for is the one every later viewer gets, so it is watched from its start.
  canvas.getContext = function (this: HTMLCanvasElement, ...args: Parameters<HTMLCanvasElement['getContext']>) {
    const gl = HTMLCanvasElement.prototype.getContext.apply(this, args);
    if (gl && state.gl === null && String(args[0]).includes('webgl')) track(state.gl = gl as Context, state.made);
    return gl;
  } as HTMLCanvasElement['getContext'];
  canvas.addEventListener = function (this: HTMLCanvasElement, ...args: Parameters<EventTarget['addEventListener']>) {
    const [type, listener, options] = args;
    if (listener) state.listeners.push([type, listener, typeof options === 'object' ? { capture: options.capture } : options]);
    return EventTarget.prototype.addEventListener.apply(this, args);
  };
  return canvas;
}

/** The kept canvas when its context still works, else a new one. */
export function takeCanvas(): HTMLCanvasElement {
  const canvas = kept;
  kept = null;
  const gl = canvas && held.get(canvas)?.gl;
  return canvas && gl && !gl.isContextLost() ? canvas : fresh();
}

/** Takes the canvas out of the page, with what its viewer left on it; keeps it for the next viewer,
 * or lets its context go when one is kept already or it was lost. */
export function giveBackCanvas(canvas: HTMLCanvasElement): void {
  canvas.remove();
  const state = held.get(canvas);
  if (!state) return;
  for (const listener of state.listeners.splice(0)) canvas.removeEventListener(...listener);
  const gl = state.gl;
  if (!gl || gl.isContextLost()) return;
  for (const [object, remove] of [...state.made]) Reflect.apply(Reflect.get(gl, remove), gl, [object]);
  if (kept === null) kept = canvas;
  else gl.getExtension('WEBGL_lose_context')?.loseContext();
}
