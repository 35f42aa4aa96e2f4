#!/usr/bin/env bash
# Runs console_test.mjs: the site console's pages in headless Chromium.
#   run.sh BUILD_DIR [SCREENSHOT_DIR]
# BUILD_DIR holds bin/siteconsole, bin/sitedb, bin/readerwatch, bin/readersim, bin/cardloader
# and bin/sitefeed; with
# SCREENSHOT_DIR the test leaves its pictures of the pages there (docs/console-*.png).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: run.sh BUILD_DIR [SCREENSHOT_DIR]" >&2
    exit 2
fi
if [ ! -x /usr/bin/chromium ]; then
    echo "FAIL: /usr/bin/chromium is missing: run scripts/setup"
    exit 1
fi
if ! command -v node >/dev/null || [ ! -d "$here/node_modules/puppeteer-core" ]; then
    echo "FAIL: node or $here/node_modules/puppeteer-core is missing: run scripts/setup"
    exit 1
fi
exec node "$here/console_test.mjs" "$@"
