#!/usr/bin/env node
'use strict';

// npm's prepack and postpack steps. Before packing, the built addon and
// reference engine are copied from build/Release into prebuilds/linux-x64,
// so the tarball installs without a compiler; after packing (`--clean`)
// that folder is removed again, so a development checkout never loads a
// stale prebuilt copy.
const fs = require('fs');
const path = require('path');
const {
  ROOT, BUILD_DIR, PREBUILD_DIR, PREBUILT_PLATFORM, ADDON_FILE, REFERENCE_ENGINE_FILE,
} = require('../lib/binary');

function clean() {
  fs.rmSync(path.join(ROOT, 'prebuilds'), { recursive: true, force: true });
  return 0;
}

function prepare() {
  if (`${process.platform}-${process.arch}` !== PREBUILT_PLATFORM) {
    console.error(`[tarnwell] prebuilt files are made on ${PREBUILT_PLATFORM} only, not ${process.platform}-${process.arch}`);
    return 1;
  }
  const missing = [ADDON_FILE, REFERENCE_ENGINE_FILE].filter((file) => !fs.existsSync(path.join(BUILD_DIR, file)));
  if (missing.length > 0) {
    console.error(`[tarnwell] cannot pack: ${missing.join(', ')} missing from ${BUILD_DIR}; run \`npm run build\` first`);
    return 1;
  }
  clean();
  fs.mkdirSync(PREBUILD_DIR, { recursive: true });
  for (const file of [ADDON_FILE, REFERENCE_ENGINE_FILE]) {
    fs.copyFileSync(path.join(BUILD_DIR, file), path.join(PREBUILD_DIR, file));
  }
  return 0;
}

process.exitCode = process.argv.includes('--clean') ? clean() : prepare();
