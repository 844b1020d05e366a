// What the capture and the watcher share: finding the binary, spawning it with piped output,
// stopping it, and holding back what it says until the caller has had a chance to listen.

import { spawn, type ChildProcess } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { type HelperExit } from './errors.js';

export const helperBinaryName = 'talvorin-audio-helper';
export const helperPathVariable = 'TALVORIN_HELPER_PATH';
export const includePidVariable = 'TALVORIN_AUDIO_INCLUDE_PID';
export const excludePidVariable = 'TALVORIN_AUDIO_EXCLUDE_PID';
export const processTreeVariable = 'TALVORIN_AUDIO_PROCESS_TREE';
export const resamplerVariable = 'TALVORIN_AUDIO_RESAMPLER';
export const watchSwitch = '--watch-input-processes';

/** How long stop() waits after SIGTERM before it sends SIGKILL. */
const killGraceMs = 3000;

/** The npm package that carries the helper binary for one platform, e.g. linux-x64. */
export function platformPackageName(platform: string = process.platform, arch: string = process.arch): string {
  return `@talvorin/audio-helper-${platform}-${arch}`;
}

/**
 * Resolves a module from this package, else from the running program and the working folder:
 * installed from a folder, this package is a symbolic link, and Node resolves from its real
 * place, which does not see the project's node_modules where the platform package is.
 */
function resolveFromHereOrProgram(request: string): string {
  const bases = [import.meta.url, process.argv[1], join(process.cwd(), 'package.json')];
  for (const base of bases) {
    if (base === undefined || base === '') continue;
    try {
      return createRequire(base).resolve(request);
    } catch {
      // the next base
    }
  }
  throw new Error(`cannot resolve ${request}`);
}

/**
 * The binary of the installed platform package, or undefined when there is none for this
 * platform. Inside an Electron app's asar archive the binary cannot be executed; electron-builder
 * and Forge unpack it next to the archive, into app.asar.unpacked, which is where this looks.
 */
export function platformBinary(
  resolve: (request: string) => string = resolveFromHereOrProgram,
  platform: string = process.platform,
  arch: string = process.arch,
): string | undefined {
  let manifest: string;
  try {
    manifest = resolve(`${platformPackageName(platform, arch)}/package.json`);
  } catch {
    return undefined;
  }
  const binary = join(dirname(manifest), 'bin', helperBinaryName);
  return binary.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
}

export type HelperSource = 'option' | 'environment' | 'package' | 'path';

/**
 * Where the helper is: the explicit path, else TALVORIN_HELPER_PATH, else the binary of the
 * platform package, else the bare name for a PATH lookup.
 */
export function resolveHelper(
  helperPath: string | undefined,
  env: NodeJS.ProcessEnv,
  findPlatformBinary: () => string | undefined = platformBinary,
): { path: string; source: HelperSource } {
  if (helperPath !== undefined && helperPath !== '') return { path: helperPath, source: 'option' };
  const fromEnv = env[helperPathVariable];
  if (fromEnv !== undefined && fromEnv !== '') return { path: fromEnv, source: 'environment' };
  const packaged = findPlatformBinary();
  if (packaged !== undefined) return { path: packaged, source: 'package' };
  return { path: helperBinaryName, source: 'path' };
}

/** The explicit path, else TALVORIN_HELPER_PATH, else the platform package, else PATH. */
export function resolveHelperPath(helperPath: string | undefined, env: NodeJS.ProcessEnv): string {
  return resolveHelper(helperPath, env).path;
}

/** Why a spawn failed, in words that say how to give the client a binary. */
export function spawnFailureMessage(path: string, error: NodeJS.ErrnoException): string {
  if (path === helperBinaryName && error.code === 'ENOENT') {
    return (
      `the audio helper was not found: no helperPath option, no ${helperPathVariable} variable, ` +
      `no ${platformPackageName()} package for this platform, and no ${helperBinaryName} on PATH. ` +
      `Pass helperPath, or set ${helperPathVariable}, to the binary's path`
    );
  }
  const hint =
    error.code === 'ENOENT' || error.code === 'EACCES'
      ? `; check the helperPath option and ${helperPathVariable}`
      : '';
  return `could not start the audio helper at ${path}: ${error.message}${hint}`;
}

export function spawnHelper(path: string, args: readonly string[], env: NodeJS.ProcessEnv): ChildProcess {
  return spawn(path, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
}

/**
 * Runs queued work once opened. What the helper writes before the promise of startCapture or
 * watchInputProcesses settles is held here, then replayed on the next turn of the event loop,
 * after the caller's await has returned and it has attached its listeners and iterators.
 */
export class Gate {
  private queued: (() => void)[] | undefined = [];

  run(work: () => void): void {
    if (this.queued) this.queued.push(work);
    else work();
  }

  openSoon(): void {
    setImmediate(() => {
      const queued = this.queued ?? [];
      this.queued = undefined;
      for (const work of queued) work();
    });
  }
}

// A parent that exits should not leave helpers behind: a capture would otherwise run until
// its next write hits the closed pipe, a watcher for good. One listener serves every child.
const liveChildren = new Set<ChildProcess>();
process.on('exit', () => {
  for (const child of liveChildren) child.kill('SIGKILL');
});

/**
 * Watches one child: reports its end once, whatever the order of 'error', 'exit' and 'close',
 * and stops it on request. The end is taken at 'close', when both pipes are drained, so no
 * byte the helper wrote is lost.
 */
export class ChildSupervisor {
  readonly exited: Promise<HelperExit>;
  private stopRequested = false;
  private ended = false;
  private killTimer: NodeJS.Timeout | undefined;

  constructor(
    private readonly child: ChildProcess,
    onEnd: (exit: HelperExit, spawnError: Error | undefined) => void,
  ) {
    liveChildren.add(child);
    let spawnError: Error | undefined;
    this.exited = new Promise((resolve) => {
      // A failed spawn shows as 'error' with no process ID, followed by 'close'.
      child.on('error', (error) => {
        if (child.pid === undefined) spawnError = error;
      });
      child.once('close', (code: number | null, signal: NodeJS.Signals | null) => {
        if (this.ended) return;
        this.ended = true;
        clearTimeout(this.killTimer);
        liveChildren.delete(child);
        const exit = { code, signal };
        onEnd(exit, spawnError);
        resolve(exit);
      });
    });
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  get stopping(): boolean {
    return this.stopRequested;
  }

  get hasEnded(): boolean {
    return this.ended;
  }

  /** SIGTERM (the helper handles no signal, so this ends it), SIGKILL if it lingers. */
  stop(): Promise<HelperExit> {
    if (!this.ended && !this.stopRequested) {
      this.stopRequested = true;
      this.child.kill('SIGTERM');
      this.killTimer = setTimeout(() => this.child.kill('SIGKILL'), killGraceMs);
      this.killTimer.unref();
    }
    return this.exited;
  }
}
