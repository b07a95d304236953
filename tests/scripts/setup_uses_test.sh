#!/bin/sh
# scripts/setup's uses: `make run` asks for what building and running need
# and none of the test machinery, `make test` (and bench, fuzz) for theirs;
# a test setup leaves no service of what it installed enabled or running,
# which a run setup does not touch. The installs run against stand-in
# package tools in a copy of the script's tree.
set -u
src="$1"
fail=0
say() { echo "FAIL: $*"; fail=1; }

# What the make targets run.
make_n() { make -n -C "$src" "$1" 2>/dev/null | grep 'scripts/setup'; }
[ "$(make_n run)" = "scripts/setup --for run" ] || say "make -n run runs: $(make_n run)"
[ "$(make_n build-test)" = "scripts/setup --for test" ] || say "make -n build-test runs: $(make_n build-test)"
[ "$(make_n test)" = "scripts/setup --for test" ] || say "make -n test runs: $(make_n test)"
[ "$(make_n bench)" = "scripts/setup --for bench" ] || say "make -n bench runs: $(make_n bench)"
[ "$(make_n fuzz)" = "scripts/setup --for fuzz" ] || say "make -n fuzz runs: $(make_n fuzz)"

list() { sh "$src/scripts/setup" --for "$1" --list; }
run=$(list run | tr '\n' ' ')
test=$(list test | tr '\n' ' ')
bench=$(list bench | tr '\n' ' ')
fuzz=$(list fuzz | tr '\n' ' ')
has() { case " $1 " in *" $2 "*) return 0 ;; esac; return 1; }

# The test machinery: browser, X server and window manager, terminals,
# proxies, keyring and sound daemons, test libraries and tools.
for pkg in chromium xvfb openbox xterm xfce4-terminal mlterm microsocks stunnel4 tinyproxy gnome-keyring \
    pulseaudio libgtest-dev libgmock-dev python3-onnx xdotool xclip minisign exfatprogs libsecret-tools; do
  has "$run" "$pkg" && say "make run installs the test package $pkg"
  has "$test" "$pkg" || say "make test does not install $pkg"
  has "$bench" "$pkg" || say "make bench does not install $pkg"
done
for pkg in clang-14 libclang-rt-14-dev; do
  has "$run" "$pkg" && say "make run installs the fuzzing package $pkg"
  has "$test" "$pkg" && say "make test installs the fuzzing package $pkg"
  has "$fuzz" "$pkg" || say "make fuzz does not install $pkg"
done
has "$run" libbenchmark-dev && say "make run installs libbenchmark-dev"
has "$bench" libbenchmark-dev || say "make bench does not install libbenchmark-dev"
# What the program's build and run take is in every use.
for pkg in cmake ninja-build libwebkit2gtk-4.1-dev libsecret-1-dev libpulse-dev bubblewrap webp-pixbuf-loader; do
  for use in run test bench fuzz; do
    eval "all=\$$use"
    has "$all" "$pkg" || say "make $use does not install $pkg"
  done
done
# No name of the lists is lost.
for pkg in $(sed 's/#.*//; s/^[ \t]*[a-z-]*://' "$src"/scripts/deps/*.apt); do
  has "$test $bench $fuzz" "$pkg" || say "$pkg is in no use"
done
out=$(sh "$src/scripts/setup" --for tests 2>&1) && say "an unknown use was taken"
case "$out" in *'unknown use "tests"'*) ;; *) say "unknown use: $out" ;; esac

# Installs against stand-ins: a tree with the script and two lists, package
# tools that keep their state in files, and commands that log their calls.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/tree/scripts/deps" "$dir/bin"
cp "$src/scripts/setup" "$dir/tree/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$dir/tree/scripts/check-node"
printf 'libdemo-dev\ntest: demo-proxy\n' >"$dir/tree/scripts/deps/demo.apt"
cat >"$dir/bin/dpkg-query" <<EOF
#!/bin/sh
if [ "\$1" = -W ] && [ \$# -eq 2 ]; then
  awk '{ print "installed " \$1 }' "$dir/installed"
else
  grep -qx "\$3" "$dir/installed" && echo "install ok installed"
fi
EOF
cat >"$dir/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$dir/calls"
[ "\$1" = install ] || exit 0
[ -e "$dir/policy-rc.d" ] && echo "no service may start" >>"$dir/calls"
shift
for p in "\$@"; do case \$p in -*) ;; *) echo "\$p" >>"$dir/installed"; [ "\$p" = demo-proxy ] && echo demo-proxy-common >>"$dir/installed" ;; esac; done
exit 0
EOF
cat >"$dir/bin/dpkg" <<EOF
#!/bin/sh
case \$2 in
  demo-proxy) printf '/lib/systemd/system/demo-proxy.service\n/lib/systemd/system/demo-proxy@.service\n/etc/init.d/demo-proxy\n' ;;
  demo-proxy-common) printf '/usr/lib/systemd/user/demo-agent.socket\n' ;;
  libdemo-dev) printf '/lib/systemd/system/demo-lib.service\n' ;;
esac
EOF
for tool in systemctl update-rc.d; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$dir" >"$dir/bin/$tool"
done
printf '#!/bin/sh\n"$@"\n' >"$dir/bin/sudo"
chmod +x "$dir"/bin/* "$dir/tree/scripts/setup" "$dir/tree/scripts/check-node"
setup() {
  PATH="$dir/bin:/usr/bin:/bin" DOVIZE_SETUP_POLICY_RC="$dir/policy-rc.d" sh "$dir/tree/scripts/setup" "$@" \
    >"$dir/out" 2>&1
}

# Run: the build library only, its services untouched.
: >"$dir/installed"
: >"$dir/calls"
setup --for run || say "run setup failed: $(cat "$dir/out")"
grep -q 'apt-get install -y -qq libdemo-dev$' "$dir/calls" || say "run setup installed: $(cat "$dir/calls")"
grep -q 'systemctl\|update-rc.d\|no service' "$dir/calls" && say "run setup touched services: $(cat "$dir/calls")"

# Test: the proxy too; what it and its dependency would start at boot or at
# login is disabled, templates aside; the library installed before is left.
: >"$dir/calls"
setup --for test || say "test setup failed: $(cat "$dir/out")"
grep -q 'apt-get install -y -qq demo-proxy$' "$dir/calls" || say "test setup installed: $(cat "$dir/calls")"
for call in "no service may start" "systemctl disable (--now )?demo-proxy.service" "update-rc.d demo-proxy disable" \
    "systemctl --global disable demo-agent.socket"; do
  grep -qxE -- "$call" "$dir/calls" || say "test setup did not call \"$call\": $(cat "$dir/calls")"
done
[ -e "$dir/policy-rc.d" ] && say "the setup left its policy-rc.d"
grep -q 'demo-proxy@\|demo-lib' "$dir/calls" && say "test setup touched other services: $(cat "$dir/calls")"
# All there: nothing more.
: >"$dir/calls"
setup --for test || say "second test setup failed: $(cat "$dir/out")"
[ -s "$dir/calls" ] && say "a setup with nothing missing called: $(cat "$dir/calls")"
exit $fail
