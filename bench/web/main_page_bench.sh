#!/bin/sh
# The main window's load times and sizes on the pages of a build folder.
set -eu
dir=${1:-build/bench}
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here/web"
exec node bench/main-load.mjs "$(cd "$here" && cd "$dir" && pwd)/src/webui/pages"
