// Run as the application by declarations_e2e_test.cpp, after `const SHAPES = {...}` (what
// module_shapes.mjs read from the declarations) and `const FILES = {...}` (the files the test's
// chooser hands out, in the order below). Calls the methods of both modules through the host,
// failure cases included, checks every answer and every event against SHAPES and leaves its
// findings in window.__report.
(function () {
  'use strict';
  const modules = globalThis.nativeModuleProxy;
  const emitter = globalThis.__fbBatchedBridge.getCallableModule('RCTDeviceEventEmitter');
  const problems = [];
  const seenEvents = new Set();

  function mismatch(value, shape, where) {
    if (shape.anyOf) {
      const misses = shape.anyOf.map((s) => mismatch(value, s, where));
      return misses.includes('') ? '' : misses.join(' and ');
    }
    if ('literal' in shape) return value === shape.literal ? '' : `${where} is ${JSON.stringify(value)}, not ${JSON.stringify(shape.literal)}`;
    switch (shape.type) {
      case 'any': return '';
      case 'null': return value === null ? '' : `${where} is ${JSON.stringify(value)}, not null`;
      case 'boolean': case 'string': case 'number':
        return typeof value === shape.type ? '' : `${where} is ${JSON.stringify(value)}, not a ${shape.type}`;
      case 'object': {
        if (typeof value !== 'object' || value === null || Array.isArray(value)) return `${where} is ${JSON.stringify(value)}, not an object`;
        for (const [name, property] of Object.entries(shape.properties)) {
          if (!(name in value)) {
            if (!property.optional) return `${where} has no "${name}"`;
            continue;
          }
          const miss = mismatch(value[name], property.shape, `${where}.${name}`);
          if (miss) return miss;
        }
        if (!shape.open) {
          for (const name of Object.keys(value)) if (!(name in shape.properties)) return `${where} has "${name}", which is not declared`;
        }
        return '';
      }
    }
    return `${where}: unknown shape ${JSON.stringify(shape)}`;
  }

  for (const name of Object.keys(SHAPES.events)) {
    emitter.addListener(name, (payload) => {
      seenEvents.add(name);
      const miss = mismatch(payload, SHAPES.events[name], `event ${name}`);
      if (miss) problems.push(miss);
    });
  }
  const nextEvent = (name, accept = () => true) => new Promise((resolve) => {
    const subscription = emitter.addListener(name, (payload) => {
      if (!accept(payload)) return;
      subscription.remove();
      resolve(payload);
    });
  });

  // One call: its answer must have the declared shape, and `expect` (when given) must hold.
  async function call(module, method, args, expect) {
    const where = `${module}.${method}(${args.map((a) => JSON.stringify(a).slice(0, 40)).join(', ')})`;
    try {
      const value = await modules[module][method](...args);
      const miss = mismatch(value, SHAPES.methods[module][method], where);
      if (miss) problems.push(miss);
      else if (expect && !expect.resolves?.(value)) problems.push(`${where} resolved ${JSON.stringify(value).slice(0, 200)}: ${expect.what}`);
      return value;
    } catch (error) {
      const miss = mismatch({ code: error.code, message: error.message, userInfo: error.userInfo }, SHAPES.rejection, `${where} rejected`);
      if (miss) problems.push(miss);
      else if (!expect?.rejects) problems.push(`${where} rejected: ${error.message}`);
      return undefined;
    }
  }
  const is = (wanted, what = `expected ${JSON.stringify(wanted)}`) => ({ resolves: (v) => v === wanted, what });
  const holds = (test, what) => ({ resolves: test, what });
  const rejects = { rejects: true, resolves: () => false, what: 'expected a rejection' };

  async function run() {
    const B = 'QuorloBle', P = 'QuorloPlatform';
    // QuorloBle against the sim: a scan, a connect, writes and their echo, a disconnect.
    const scanned = nextEvent('onScanResult', (e) => e.name.startsWith('QL_Q5'));
    await call(B, 'startScan', [], is(null));
    const device = await scanned;
    // The test switches the adapter off under the running scan, then on again.
    const ended = nextEvent('onScanStopped', (e) => e.message === 'The Bluetooth adapter hci0 was powered off.');
    window.__power = 'off';
    await ended;
    window.__power = 'on';
    // Refused until the host has the adapter's news: each attempt waits for its answer (the test's
    // time limit ends one that never comes).
    for (;;) {
      try {
        await modules[B].startScan();
        break;
      } catch {
        // the adapter is not back yet
      }
    }
    await call(B, 'stopScan', [], is(null));
    await call(B, 'connect', ['not an address'], is(false));
    await call(B, 'writeRxTx', ['AQI=', true], is(false, 'nothing is connected'));
    await call(B, 'writeOta', ['AQI='], is(false, 'nothing is connected'));
    const connected = nextEvent('onConnectionState', (e) => e.connected);
    await call(B, 'connect', [device.id], is(true));
    await connected;
    await call(B, 'setHighPriority', [true], is(null));
    const echoed = nextEvent('onNotify', (e) => e.channel === 'rxtx');
    await call(B, 'writeRxTx', ['AQI=', true], is(true));
    await echoed;
    await call(B, 'writeRxTx', ['AQI='], is(true, 'a write without response goes out'));
    await call(B, 'writeRxTx', ['not Base64!'], is(false));
    await call(B, 'writeOta', ['not Base64!'], is(false));
    const refused = nextEvent('onWriteError', (e) => e.channel === 'ota');
    await call(B, 'writeOta', ['AA=='], is(false, 'the sim refuses firmware writes'));
    await refused;
    // The test drops the link from the sim's side once the page asks.
    const lost = nextEvent('onLinkLost', (e) => e.id === device.id);
    window.__dropLink = true;
    await lost;
    const reconnected = nextEvent('onConnectionState', (e) => e.connected);
    await call(B, 'connect', [device.id], is(true));
    await reconnected;
    const disconnected = nextEvent('onConnectionState', (e) => !e.connected);
    await call(B, 'disconnect', [], is(null));
    await disconnected;
    await call(B, 'disconnect', [], is(null, 'a second disconnect resolves too'));

    // QuorloPlatform, with the test's chooser.
    await call(P, 'storageSet', ['shape.key', 'stored'], is(null));
    await call(P, 'storageGet', ['shape.key'], is('stored'));
    await call(P, 'storageGet', ['shape_key'], is('stored', '"." and "_" name the same entry'));
    await call(P, 'storageGet', ['never-set'], is(null));
    await call(P, 'readBundledFont', ['q5_sample'], holds((v) => typeof v === 'string' && v.length > 0, 'the font'));
    await call(P, 'readBundledFont', ['missing'], is(null));
    await call(P, 'readBundledFont', ['../q5_sample'], is(null));
    await call(P, 'setKeepScreenOn', [true], is(null));
    await call(P, 'setKeepScreenOn', [false], is(null));
    await call(P, 'pickTextFile', [], holds((v) => v?.text === FILES.text && v.name === 'notes.txt', 'the text file'));
    await call(P, 'pickTextFile', [], holds((v) => v?.text === '' && v.name === 'gone.txt', 'an unreadable file gives text ""'));
    await call(P, 'pickTextFile', [], is(null, 'a cancel gives null'));
    await call(P, 'pickBinaryFile', [], holds((v) => v?.base64 === FILES.binaryBase64 && v.name === 'image.bin', 'the binary'));
    await call(P, 'pickBinaryFile', [], holds((v) => v?.base64 === '' && v.name === 'gone.bin', 'an unreadable file gives base64 ""'));
    await call(P, 'pickBinaryFile', [], is(null, 'a cancel gives null'));
    await call(P, 'pickWallpaperRgba240x112', [], holds((v) => v?.name === 'photo.png' && atob(v.base64Rgba).length === 240 * 112 * 4, '240 x 112 RGBA'));
    await call(P, 'pickWallpaperRgba240x112', [], rejects);
    await call(P, 'pickWallpaperRgba240x112', [], is(null, 'a cancel gives null'));

    // Every event but the one never emitted seen. (That the methods offered are those declared is
    // declared_methods_test's to say; each module's own tests call its methods.)
    for (const name of Object.keys(SHAPES.events))
      if (name !== 'onLog' && !seenEvents.has(name)) problems.push(`no ${name} event was seen`);
    if (!('onLog' in SHAPES.events)) problems.push('onLog is not declared');
  }

  globalThis.__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', () => {
    run().then(() => { window.__report = { problems }; },
               (error) => { window.__report = { problems: [...problems, `the run failed: ${error} ${error.stack}`] }; });
  });
})();
