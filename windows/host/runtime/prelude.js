// The page side of the host, run at document start before the bundle: the native module proxies,
// promises, callable modules, event delivery and the start of the application. `config` is the
// host's: {token, component, bundle, log, modules: {Module: [method, ...]}}.
(function (config) {
  'use strict';
  const handler = window.webkit.messageHandlers.pandrel;
  const post = (kind, text) => handler.postMessage(config.token + kind + text);

  // Values to the host: JSON, with NaN, Infinity and -Infinity as bare words, and every integral
  // number within 64 bits as its exact digits (so the host reads it as an integer).
  const INT64_MIN = -(2 ** 63);
  const INT64_END = 2 ** 63;
  const MAX_DEPTH = 500;
  function encodeNumber(value) {
    if (Number.isInteger(value) && value >= INT64_MIN && value < INT64_END) {
      return Number.isSafeInteger(value) ? String(value) : BigInt(value).toString();
    }
    if (Number.isNaN(value)) return 'NaN';
    if (value === Infinity) return 'Infinity';
    if (value === -Infinity) return '-Infinity';
    return String(value);  // has a "." or an exponent, or does not fit 64 bits
  }
  function encode(value, depth) {
    if (depth > MAX_DEPTH) throw new TypeError('The arguments are nested too deeply or contain a cycle.');
    switch (typeof value) {
      case 'number': return encodeNumber(value);
      case 'string': return JSON.stringify(value);
      case 'boolean': return value ? 'true' : 'false';
      case 'bigint':
        return value >= -(2n ** 63n) && value < 2n ** 63n ? value.toString() : encodeNumber(Number(value));
      case 'object': {
        if (value === null) return 'null';
        if (Array.isArray(value)) {
          let text = '[';
          for (let i = 0; i < value.length; i++) text += (i ? ',' : '') + encode(value[i], depth + 1);
          return text + ']';
        }
        if (typeof value.toJSON === 'function') return encode(value.toJSON(), depth + 1);
        let text = '{';
        let first = true;
        for (const key of Object.keys(value)) {
          const item = value[key];
          if (item === undefined || typeof item === 'function' || typeof item === 'symbol') continue;
          text += (first ? '' : ',') + JSON.stringify(key) + ':' + encode(item, depth + 1);
          first = false;
        }
        return text + '}';
      }
      default: return 'null';  // undefined, functions, symbols
    }
  }

  // Calls made in one turn go to the host as one message, one call per line.
  let nextCallId = 1;
  const pending = new Map();
  let outgoing = [];
  function sendCalls() {
    const calls = outgoing;
    outgoing = [];
    post('c', calls.join('\n'));
  }
  function call(module, method, args) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      let text;
      try {
        text = '[' + id + ',' + JSON.stringify(module) + ',' + JSON.stringify(method) + ',' +
               encode(args, 1) + ']';
      } catch (error) {
        reject(error);
        return;
      }
      pending.set(id, [resolve, reject]);
      if (outgoing.push(text) === 1) queueMicrotask(sendCalls);
    });
  }

  function toError(value) {
    const message = value !== null && typeof value === 'object' ? value.message : value;
    const error = new Error(typeof message === 'string' ? message : String(message));
    error.code = value?.code;
    error.userInfo = value?.userInfo ?? null;
    return error;
  }

  const modules = {};
  for (const name of Object.keys(config.modules)) {
    const module = {};
    for (const method of config.modules[name]) module[method] = (...args) => call(name, method, args);
    modules[name] = Object.freeze(module);
  }
  Object.freeze(modules);

  const callableModules = new Map();
  const batchedBridge = {
    registerCallableModule(name, module) { callableModules.set(name, module); },
    getCallableModule(name) { return callableModules.get(name) ?? null; },
  };

  const listeners = new Map();
  batchedBridge.registerCallableModule('RCTDeviceEventEmitter', {
    addListener(eventName, listener, context) {
      const entry = { listener, context };
      let list = listeners.get(eventName);
      if (!list) listeners.set(eventName, (list = []));
      list.push(entry);
      return {
        remove() {
          const current = listeners.get(eventName);
          const index = current ? current.indexOf(entry) : -1;
          if (index >= 0) current.splice(index, 1);
        },
      };
    },
    emit(eventName, ...args) {
      const list = listeners.get(eventName);
      if (!list) return;
      for (const entry of list.slice()) entry.listener.apply(entry.context, args);
    },
    removeAllListeners(eventName) {
      if (eventName === undefined) listeners.clear(); else listeners.delete(eventName);
    },
    listenerCount(eventName) { return listeners.get(eventName)?.length ?? 0; },
  });

  // Without a renderer a component is a function of its props; a DOM node it returns is shown.
  const runnables = new Map();
  batchedBridge.registerCallableModule('AppRegistry', {
    registerComponent(appKey, getComponent) {
      runnables.set(appKey, (params) => {
        const node = getComponent()(params.initialProps);
        if (node instanceof Node) params.rootTag.replaceChildren(node);
      });
      return appKey;
    },
    registerRunnable(appKey, run) {
      runnables.set(appKey, run);
      return appKey;
    },
    runApplication(appKey, params) {
      const run = runnables.get(appKey);
      if (!run) throw new Error('"' + appKey + '" has not been registered.');
      run(params);
    },
  });

  // A long string comes as parts, each a script of its own, ahead of the item that takes them.
  const parts = [];
  const part = (text) => { parts.push(text); };
  const joined = (count) => parts.splice(0, count).join('');

  function deliver(items) {
    for (const item of items) {
      try {
        if (typeof item[0] === 'number') {
          const callbacks = pending.get(item[0]);
          if (!callbacks) continue;
          pending.delete(item[0]);
          if (item[1]) callbacks[0](item[2][0]); else callbacks[1](toError(item[2][0]));
        } else {
          const emitter = batchedBridge.getCallableModule(item[0]);
          if (emitter) emitter.emit(item[1], item[2]);
        }
      } catch (error) {
        setTimeout(() => { throw error; });  // one failing listener does not stop the others
      }
    }
  }

  const define = (name, value) =>
    Object.defineProperty(globalThis, name, { value, writable: true, configurable: true });
  define('nativeModuleProxy', modules);
  define('__turboModuleProxy', (name) => (Object.hasOwn(modules, name) ? modules[name] : null));
  define('__fbBatchedBridge', batchedBridge);
  Object.defineProperty(globalThis, '__pandrelHost', { value: Object.freeze({ deliver, part, joined }) });

  // The bundle is the page's script element "pandrel-bundle": an error it throws while it runs,
  // or its failure to load, is reported instead of starting the application.
  const bundleUrl = new URL(config.bundle, location.href).href;
  let bundleSettled = false;
  let bundleError;
  window.addEventListener('error', (event) => {
    if (!bundleSettled && bundleError === undefined && event.filename === bundleUrl) {
      bundleError = event.error ?? event.message;
    }
  });
  const isBundle = (event) => event.target instanceof HTMLScriptElement && event.target.id === 'pandrel-bundle';
  document.addEventListener('error', (event) => {
    if (!isBundle(event) || bundleSettled) return;
    bundleSettled = true;
    post('l', '');
  }, true);
  document.addEventListener('load', (event) => {
    if (!isBundle(event) || bundleSettled) return;
    bundleSettled = true;
    if (bundleError !== undefined) {
      post('f', String(bundleError));
      return;
    }
    try {
      batchedBridge.getCallableModule('AppRegistry').runApplication(
          config.component, { rootTag: document.getElementById('root'), initialProps: {} });
    } catch (error) {
      post('f', String(error));
    }
  }, true);

  // With the host's debug log on, the page's console and its uncaught errors go there too, each
  // as "level\nsource\ntext" with the file, line and column it came from.
  if (config.log) {
    const MAX_TEXT = 4000;
    const describe = (value) => {
      if (typeof value === 'string') return value;
      if (value instanceof Error) return String(value) + (value.stack ? '\n' + value.stack : '');
      try {
        const text = JSON.stringify(value);
        if (text !== undefined) return text;
      } catch (error) { /* a cycle or a BigInt: as text below */ }
      return String(value);
    };
    const send = (level, source, values) => {
      try {
        let text = values.map(describe).join(' ');
        if (text.length > MAX_TEXT) text = text.slice(0, MAX_TEXT) + '...';
        post('d', level + '\n' + source + '\n' + text);
      } catch (error) { /* what cannot be told is not told */ }
    };
    const placeOf = (error) =>
      error instanceof Error && error.sourceURL ? error.sourceURL + ':' + error.line + ':' + error.column : '';
    for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
      const original = console[level];
      console[level] = function (...values) {
        // Frame 0 is this function, frame 1 its caller (JavaScriptCore's stack has no header line).
        send(level, String(new Error().stack ?? '').split('\n')[1] ?? '', values);
        return original.apply(this, values);
      };
    }
    window.addEventListener('error', (event) => {
      const source = event.filename ? event.filename + ':' + event.lineno + ':' + event.colno : placeOf(event.error);
      send('uncaught', source, [event.error ?? event.message]);
    });
    window.addEventListener('unhandledrejection', (event) => {
      send('unhandledrejection', placeOf(event.reason), [event.reason]);
    });
  }

  post('r', '');
})
