// Builds dist/ when the package is installed from a folder or a git checkout, or packed.
// npm runs this (the "prepare" script) in the package's own folder. From a git URL npm has
// installed the development dependencies first; from a folder it has not, so this installs
// the locked ones itself before it compiles.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const run = (command, args) => execFileSync(command, args, { cwd: root, stdio: 'inherit' });

const tsc = join(root, 'node_modules', 'typescript', 'bin', 'tsc');
if (!existsSync(tsc)) {
  // The locked versions. Not `npm ci`: it refuses a lock that lacks the platform package,
  // which the registry may not have for this version yet. --ignore-scripts: this very script
  // must not run again inside the install.
  run(npm, ['install', '--no-save', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error']);
}
run(process.execPath, [tsc, '-p', join(root, 'tsconfig.build.json')]);

// The licence lives once, at the top of the repository; the package carries a copy.
const license = join(root, '..', '..', 'LICENSE');
if (existsSync(license)) copyFileSync(license, join(root, 'LICENSE'));
