#!/bin/sh
# The chat renderer's and the note editor's sizes, streaming frame times and
# the upload of a large attachment, on the pages of a build folder.
set -eu
dir=${1:-build/bench}
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here/web"
exec node bench/pages-bench.mjs "$(cd "$here" && cd "$dir" && pwd)/src/webui/pages"
