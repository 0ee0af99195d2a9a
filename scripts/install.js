#!/usr/bin/env node
'use strict';

// The package's install step. A packed tarball carries a prebuilt addon and
// reference engine for linux-x64; they are kept when they fit this machine,
// so an install there needs no cmake and no compiler. Anywhere else, in a
// development checkout, or when asked (TARNWELL_BUILD_FROM_SOURCE=1, or
// `npm install --build-from-source`), the addon is built with cmake-js.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const {
  ROOT, PREBUILD_DIR, PREBUILT_PLATFORM, ADDON_FILE, REFERENCE_ENGINE_FILE, prebuiltMatches,
} = require('../lib/binary');

// The cmake-js flags of the build `npm test` uses (scripts/test.js).
const TEST_BUILD_FLAGS = ['--CDTARNWELL_BUILD_TESTS=ON'];

// What a source build needs from npm, as declared under peerDependencies.
const BUILD_TOOLS = Object.keys(require('../package.json').peerDependencies || {});

function truthy(value) {
  return value === '1' || value === 'true';
}

// Decides between the prebuilt files and a source build; `reason` is printed.
function chooseInstall({ env, platform, arch, napi, hasPrebuilt, isCheckout }) {
  if (truthy(env.TARNWELL_BUILD_FROM_SOURCE) || truthy(env.npm_config_build_from_source)) {
    return { fromSource: true, reason: 'a source build was asked for' };
  }
  if (isCheckout) return { fromSource: true, reason: 'a development checkout builds its own addon' };
  if (!hasPrebuilt) return { fromSource: true, reason: 'the package carries no prebuilt addon' };
  if (!prebuiltMatches(platform, arch, napi)) {
    return {
      fromSource: true,
      reason: `the prebuilt addon is for ${PREBUILT_PLATFORM} with Node-API 8, ` +
        `this is ${platform}-${arch} with Node-API ${napi}`,
    };
  }
  return { fromSource: false, reason: `the prebuilt ${PREBUILT_PLATFORM} addon fits` };
}

// Loads the prebuilt addon in a child, so that a library the machine lacks
// (an older C or C++ runtime) turns into a source build, not a broken install.
function prebuiltLoads() {
  const result = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', path.join(PREBUILD_DIR, ADDON_FILE)], {
    encoding: 'utf8',
  });
  return { ok: result.status === 0, detail: (result.stderr || '').trim().split('\n')[0] };
}

// A development checkout builds what `npm test` needs in the same step (the
// stand-in engines and the C++ suites, as scripts/test.js configures them),
// so that the tests find the build up to date instead of building again.
function buildFromSource({ isCheckout = false } = {}) {
  let cmakeJs;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [ROOT] });
  } catch (error) {
    // The build tools are optional peers, so that an install of the
    // prebuilt addon pulls none of them; a source build asks for them here.
    console.error(
      '[tarnwell] building from source needs the build tools, which are not installed. Install them and rebuild:\n' +
        `[tarnwell]   npm install --save-dev ${BUILD_TOOLS.join(' ')} && npm rebuild tarnwell\n` +
        '[tarnwell] (cmake and a C++17 compiler are needed as well)'
    );
    return 1;
  }
  const args = isCheckout ? ['compile', ...TEST_BUILD_FLAGS] : ['compile'];
  const result = spawnSync(process.execPath, [cmakeJs, ...args], { cwd: ROOT, stdio: 'inherit' });
  return result.status === null ? 1 : result.status;
}

function main() {
  const isCheckout = fs.existsSync(path.join(ROOT, '.git'));
  const decision = chooseInstall({
    env: process.env,
    platform: process.platform,
    arch: process.arch,
    napi: Number(process.versions.napi),
    hasPrebuilt: [ADDON_FILE, REFERENCE_ENGINE_FILE].every((file) => fs.existsSync(path.join(PREBUILD_DIR, file))),
    isCheckout,
  });
  if (!decision.fromSource) {
    const load = prebuiltLoads();
    if (load.ok) {
      console.log(`[tarnwell] using the prebuilt addon: ${decision.reason}`);
      return 0;
    }
    console.log(`[tarnwell] the prebuilt addon does not load here (${load.detail}); building from source`);
  } else {
    console.log(`[tarnwell] building from source: ${decision.reason}`);
  }
  return buildFromSource({ isCheckout });
}

if (require.main === module) process.exitCode = main();

module.exports = { chooseInstall, TEST_BUILD_FLAGS };
