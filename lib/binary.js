'use strict';

// Where the native pieces of the package live. A local build wins over the
// prebuilt copies that the packed tarball carries, so a rebuild in the
// package folder is never shadowed by a stale prebuilt file; the reference
// engine is taken from beside the addon first, so that both come from one
// build.
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const BUILD_DIR = path.join(ROOT, 'build', 'Release');
const PREBUILT_PLATFORM = 'linux-x64';
const PREBUILD_DIR = path.join(ROOT, 'prebuilds', PREBUILT_PLATFORM);
const ADDON_FILE = 'tarnwell.node';
const REFERENCE_ENGINE_FILE = 'libtarnwell_reference.so';
// The prebuilt addon is built for this Node-API version and needs a host
// that offers it.
const NAPI_VERSION = 8;

function prebuiltMatches(platform = process.platform, arch = process.arch,
                         napi = Number(process.versions.napi)) {
  return `${platform}-${arch}` === PREBUILT_PLATFORM && napi >= NAPI_VERSION;
}

function searchDirs() {
  return prebuiltMatches() ? [BUILD_DIR, PREBUILD_DIR] : [BUILD_DIR];
}

// The first existing copy of `file`, or null.
function locate(file, firstDir) {
  for (const dir of firstDir ? [firstDir, ...searchDirs()] : searchDirs()) {
    const candidate = path.join(dir, file);
    if (fs.existsSync(candidate)) return candidate;
  }
  return null;
}

// The addon to load: TARNWELL_ADDON_PATH when set (taken as it is, so a
// missing file there is an error, not a fall-back), else the first copy
// found, else null.
function resolveAddonPath(env = process.env) {
  if (env.TARNWELL_ADDON_PATH) return path.resolve(env.TARNWELL_ADDON_PATH);
  return locate(ADDON_FILE);
}

// The reference engine beside `addonPath` if there is one there, else the
// first copy found; the build folder's path when no copy exists yet, so that
// a failed initSession names where it was looked for.
function resolveReferenceEnginePath(addonPath) {
  return locate(REFERENCE_ENGINE_FILE, addonPath ? path.dirname(addonPath) : null) ||
    path.join(BUILD_DIR, REFERENCE_ENGINE_FILE);
}

module.exports = {
  ROOT,
  BUILD_DIR,
  PREBUILD_DIR,
  PREBUILT_PLATFORM,
  ADDON_FILE,
  REFERENCE_ENGINE_FILE,
  prebuiltMatches,
  resolveAddonPath,
  resolveReferenceEnginePath,
};
