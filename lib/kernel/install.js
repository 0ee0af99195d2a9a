'use strict';

// Writes the kernelspec that lets Jupyter start `tarnwell kernel`.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { logoPng, LOGO_SIZES } = require('./logo');

const KERNEL_NAME = 'tarnwell';
const DISPLAY_NAME = 'Tarnwell';

// Jupyter's data directory for one user, as jupyter_core finds it.
function userDataDir(env = process.env, platform = process.platform) {
  if (env.JUPYTER_DATA_DIR) return env.JUPYTER_DATA_DIR;
  const home = env.HOME || os.homedir();
  if (platform === 'darwin') return path.join(home, 'Library', 'Jupyter');
  if (platform === 'win32') return path.join(env.APPDATA || path.join(home, 'AppData', 'Roaming'), 'jupyter');
  return path.join(env.XDG_DATA_HOME || path.join(home, '.local', 'share'), 'jupyter');
}

function kernelsDir({ user = false, prefix = null, env = process.env } = {}) {
  if (prefix !== null) return path.join(path.resolve(prefix), 'share', 'jupyter', 'kernels');
  if (user) return path.join(userDataDir(env), 'kernels');
  return process.platform === 'win32'
    ? path.join(env.PROGRAMDATA || 'C:\\ProgramData', 'jupyter', 'kernels')
    : path.join('/usr/local/share/jupyter/kernels');
}

// An engine named by a path is pinned down absolutely; a bare library name
// stays for the dynamic loader to find, as the command line treats it.
function kernelSpec({ bin, library = null, sysdir = null }) {
  const argv = [process.execPath, bin, 'kernel', '-f', '{connection_file}'];
  if (library !== null) argv.push('--library', library.includes('/') ? path.resolve(library) : library);
  if (sysdir !== null) argv.push('--sysdir', path.resolve(sysdir));
  return {
    argv,
    display_name: DISPLAY_NAME,
    language: 'stata',
    // Interrupts arrive as interrupt_request on the control channel: they
    // reach a kernel behind a gateway or in a container as well, where a
    // signal to a process group may not.
    interrupt_mode: 'message',
    metadata: { file_extension: '.do' },
  };
}

function installKernelSpec(options) {
  const dir = path.join(kernelsDir(options), KERNEL_NAME);
  fs.mkdirSync(dir, { recursive: true });
  const spec = kernelSpec(options);
  fs.writeFileSync(path.join(dir, 'kernel.json'), JSON.stringify(spec, null, 2) + '\n');
  for (const size of LOGO_SIZES) fs.writeFileSync(path.join(dir, `logo-${size}x${size}.png`), logoPng(size));
  return { dir, spec };
}

module.exports = { installKernelSpec, kernelSpec, kernelsDir, userDataDir, KERNEL_NAME };
