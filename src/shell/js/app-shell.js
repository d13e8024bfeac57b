// The global script API of every page: command calls, events, asset addresses and
// the page's own window. Calls travel over the web channel to the back end, which
// checks each one against the window's grants before it runs.
(function () {
  'use strict';
  if (window.__APP_SHELL__) return;

  const WINDOW_LABEL = __APP_SHELL_WINDOW_LABEL__;
  const ASSET_ORIGIN = 'asset://localhost';

  let bridge = null;
  const waiting = [];
  const pending = new Map();
  let nextCallId = 1;
  // Tells this document's calls and subscriptions apart from those of a page that
  // was loaded before it in the same view.
  const DOCUMENT_KEY = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  // Handler id -> { event, handler }; an entry exists only once registration completed.
  const eventHandlers = new Map();
  let nextHandlerId = 1;

  function whenReady(fn) {
    if (bridge) fn(bridge);
    else waiting.push(fn);
  }

  function parse(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return text;
    }
  }

  function toBase64(value) {
    const bytes = value instanceof ArrayBuffer
      ? new Uint8Array(value)
      : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      let payload;
      let isBytes = false;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        isBytes = true;
        payload = toBase64(args);
      } else {
        payload = JSON.stringify(args === undefined ? {} : args);
        if (payload === undefined) payload = '{}';
      }
      pending.set(id, { resolve, reject });
      whenReady((b) => b.invoke(DOCUMENT_KEY, id, String(cmd), payload, isBytes));
    });
  }

  function deliver(name, payloadText, handlerIds) {
    const payload = parse(payloadText);
    for (const handlerId of handlerIds) {
      const entry = eventHandlers.get(handlerId);
      if (!entry || entry.event !== name) continue;
      entry.handler({ event: name, id: handlerId, payload });
    }
  }

  const channel = new QWebChannel(qt.webChannelTransport, (ready) => {
    const b = ready.objects.appShell;
    b.settled.connect((documentKey, id, ok, text) => {
      if (documentKey !== DOCUMENT_KEY) return;
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(parse(text));
      else call.reject(parse(text));
    });
    b.eventDelivered.connect((documentKey, name, payloadText, handlerIds) => {
      if (documentKey === DOCUMENT_KEY) deliver(name, payloadText, handlerIds);
    });
    bridge = b;
    waiting.splice(0).forEach((fn) => fn(b));
  });
  // The view's one transport carries Qt's replies and the bridge's signals into
  // whatever document the view holds now, so the calls a document makes as it goes
  // (its pagehide saves) are answered into the next one. Those replies come before
  // the reply to this document's set-up, and it calls nothing until then: a reply to
  // a number it is not waiting on, or a signal before its objects exist, belongs to
  // the document before and is dropped. Later answers are told apart by DOCUMENT_KEY.
  const takeReply = channel.handleResponse;
  channel.handleResponse = (message) => {
    if (typeof channel.execCallbacks[message.id] === 'function') takeReply(message);
  };
  const takeSignal = channel.handleSignal;
  channel.handleSignal = (message) => {
    if (channel.objects[message.object]) takeSignal(message);
  };

  function listen(event, handler) {
    const handlerId = nextHandlerId++;
    return invoke('plugin:event|listen', { event, handler: handlerId }).then(() => {
      eventHandlers.set(handlerId, { event, handler });
      return () => unlisten(event, handlerId);
    });
  }

  function unlisten(event, handlerId) {
    if (!eventHandlers.delete(handlerId)) return Promise.resolve();
    return invoke('plugin:event|unlisten', { event, eventId: handlerId }).catch(() => {});
  }

  function once(event, handler) {
    let stop = null;
    let done = false;
    return listen(event, (e) => {
      if (done) return;
      done = true;
      if (stop) stop();
      handler(e);
    }).then((unlistenFn) => {
      stop = unlistenFn;
      if (done) unlistenFn();
      return unlistenFn;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload }).then(() => {});
  }

  function convertFileSrc(filePath, protocol) {
    const scheme = protocol || 'asset';
    const base = scheme === 'asset' ? ASSET_ORIGIN : `${scheme}://localhost`;
    return `${base}/${encodeURIComponent(String(filePath))}`;
  }

  // A window handle; the back end acts only on the calling page's own window.
  class ShellWindow {
    constructor(label) {
      this.label = label;
    }
    call(cmd, args) {
      return invoke(`plugin:window|${cmd}`, Object.assign({ label: this.label }, args || {}));
    }
    show() { return this.call('show'); }
    hide() { return this.call('hide'); }
    close() { return this.call('close'); }
    setFocus() { return this.call('set_focus'); }
    minimize() { return this.call('minimize'); }
    unminimize() { return this.call('unminimize'); }
    maximize() { return this.call('maximize'); }
    unmaximize() { return this.call('unmaximize'); }
    toggleMaximize() { return this.call('internal_toggle_maximize'); }
    center() { return this.call('center'); }
    startDragging() { return this.call('start_dragging'); }
    isMaximized() { return this.call('is_maximized'); }
    isMinimized() { return this.call('is_minimized'); }
    isVisible() { return this.call('is_visible'); }
    isFocused() { return this.call('is_focused'); }
    title() { return this.call('title'); }
    setTitle(value) { return this.call('set_title', { value: String(value) }); }
    setAlwaysOnTop(value) { return this.call('set_always_on_top', { value: !!value }); }
    setPosition(position) { return this.call('set_position', { value: plainXY(position) }); }
    setSize(size) { return this.call('set_size', { value: plainSize(size) }); }
    setMinSize(size) { return this.call('set_min_size', { value: size == null ? null : plainSize(size) }); }
    setMaxSize(size) { return this.call('set_max_size', { value: size == null ? null : plainSize(size) }); }
    innerSize() { return this.call('inner_size'); }
    outerSize() { return this.call('outer_size'); }
    innerPosition() { return this.call('inner_position'); }
    outerPosition() { return this.call('outer_position'); }
    scaleFactor() { return this.call('scale_factor'); }
    listen(event, handler) { return listen(event, handler); }
    once(event, handler) { return once(event, handler); }
    emit(event, payload) { return emit(event, payload); }
  }

  function plainXY(p) {
    return { x: Math.round(Number(p && p.x) || 0), y: Math.round(Number(p && p.y) || 0) };
  }
  function plainSize(s) {
    return { width: Math.round(Number(s && s.width) || 0), height: Math.round(Number(s && s.height) || 0) };
  }

  const currentWindow = new ShellWindow(WINDOW_LABEL);
  const getCurrentWindow = () => currentWindow;

  const shell = {
    core: { invoke, convertFileSrc },
    event: { listen, once, emit, unlisten: (event, handlerId) => unlisten(event, handlerId) },
    window: { getCurrentWindow },
    webviewWindow: { getCurrentWebviewWindow: getCurrentWindow },
    fs: {
      // The back end answers the bytes in Base64.
      readFile: (path) => invoke('plugin:fs|read_file', { path: String(path) }).then((text) => {
        const binary = atob(text);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
        return bytes;
      }),
      exists: (path) => invoke('plugin:fs|exists', { path: String(path) }),
    },
    opener: { openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }) },
  };

  Object.defineProperty(window, '__APP_SHELL__', { value: Object.freeze(shell), enumerable: false });

  // alert and confirm become the system's dialogs; neither blocks the page, so
  // confirm answers with a promise that page code awaits. A confirm given an
  // `action` is a destructive question: its button is named so and Cancel is the default.
  function pageDialog(kind, message, action = '') {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      pending.set(id, { resolve, reject });
      // The dialog shows the first few thousand characters only; never ship megabytes for it.
      const text = message === undefined ? '' : String(message).slice(0, 4001);
      whenReady((b) => b.showDialog(DOCUMENT_KEY, id, kind, text, action));
    });
  }
  window.alert = function alert(message) {
    pageDialog('alert', message).catch(() => {});
  };
  window.confirm = function confirm(message, options) {
    const action = options && typeof options.action === 'string' ? options.action.trim().slice(0, 200) : '';
    return pageDialog('confirm', message, action).then((answer) => answer === true, () => false);
  };
})();
