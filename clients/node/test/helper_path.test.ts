// Where the client looks for the helper binary, and the advice on known start failures.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { advice } from '../src/advice.js';
import { platformBinary, platformPackageName, resolveHelper } from '../src/helper_process.js';

describe('finding the helper', () => {
  const packaged = () => '/app/node_modules/@talvorin/audio-helper-linux-x64/bin/talvorin-audio-helper';
  const none = () => undefined;
  const cases: {
    name: string;
    option?: string;
    env: NodeJS.ProcessEnv;
    find: () => string | undefined;
    want: ReturnType<typeof resolveHelper>;
  }[] = [
    { name: 'the option first', option: '/opt/h', env: { TALVORIN_HELPER_PATH: '/env/h' }, find: packaged, want: { path: '/opt/h', source: 'option' } },
    { name: 'then the variable', env: { TALVORIN_HELPER_PATH: '/env/h' }, find: packaged, want: { path: '/env/h', source: 'environment' } },
    { name: 'then the platform package', option: '', env: { TALVORIN_HELPER_PATH: '' }, find: packaged, want: { path: packaged(), source: 'package' } },
    { name: 'then PATH', env: {}, find: none, want: { path: 'talvorin-audio-helper', source: 'path' } },
  ];
  for (const { name, option, env, find, want } of cases) {
    it(name, () => assert.deepEqual(resolveHelper(option, env, find), want));
  }

  it('takes the binary of the platform package for this platform and architecture', () => {
    const asked: string[] = [];
    const resolve = (request: string) => {
      asked.push(request);
      return '/app/node_modules/@talvorin/audio-helper-linux-x64/package.json';
    };
    assert.equal(platformBinary(resolve, 'linux', 'x64'), '/app/node_modules/@talvorin/audio-helper-linux-x64/bin/talvorin-audio-helper');
    assert.deepEqual(asked, ['@talvorin/audio-helper-linux-x64/package.json']);
    assert.equal(platformPackageName('darwin', 'arm64'), '@talvorin/audio-helper-darwin-arm64');
  });

  it('runs the unpacked copy of a binary inside an Electron asar archive', () => {
    const resolve = () => '/opt/App/resources/app.asar/node_modules/@talvorin/audio-helper-linux-x64/package.json';
    assert.equal(
      platformBinary(resolve, 'linux', 'x64'),
      '/opt/App/resources/app.asar.unpacked/node_modules/@talvorin/audio-helper-linux-x64/bin/talvorin-audio-helper',
    );
  });

  it('finds nothing when no package for the platform is installed', () => {
    assert.equal(
      platformBinary(() => {
        throw Object.assign(new Error('not found'), { code: 'MODULE_NOT_FOUND' });
      }),
      undefined,
    );
  });
});

describe('advice on a failed start', () => {
  const cases: { message: string; want: RegExp | undefined }[] = [
    { message: "AudioObjectGetPropertyData(default output device) failed with OSStatus 1668247150 (conn).", want: /PULSE_SERVER \(unix:\/x\) names it/ },
    { message: "AudioHardwareCreateProcessTap failed with OSStatus 1953066341 (time).", want: /did not answer within 5 s/ },
    { message: 'No default macOS output device is available.', want: /no default output/ },
    { message: 'No Core Audio process object is available for PID 4242.', want: /^Process 4242 has no audio connection/ },
    { message: "AudioObjectGetPropertyData(device UID) failed with OSStatus 1886547824 (prop).", want: undefined },
  ];
  for (const { message, want } of cases) {
    it(message, () => {
      const hint = advice(message, { PULSE_SERVER: 'unix:/x' });
      if (want === undefined) assert.equal(hint, undefined);
      else assert.match(hint ?? '', want);
    });
  }
});
