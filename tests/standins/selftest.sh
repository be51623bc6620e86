#!/usr/bin/env bash
# The stand-in check must refuse each kind of fault: a stand-in beside its
# real service (same or other signature), one defined twice or outside a
# *_standins.cpp file, one missing from the list, a list line without a
# stand-in, a wrapper with C++ linkage; and it must pass a clean set
# (vague-linkage copies of inline functions are not stand-ins). The
# declaration check must refuse private declarations.
set -u
cxx=${1:-c++}
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-standins
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# build NAME: compiles $tmp/NAME/*.cpp and lists the objects.
build() {
	local d=$tmp/$1
	mkdir -p "$d/standins"
	for f in "$d"/*.cpp; do
		"$cxx" -std=gnu++20 -O0 -c "$f" -o "$f.o" || { echo "selftest: cannot compile $f"; exit 1; }
	done
	ls "$d"/*.o >"$d/standins/objects.txt"
}
# expect NAME STATUS TEXT...: the check's status and the lines it must print.
expect() {
	local name=$1 want=$2
	shift 2
	local out status
	out=$(bash "$check" --build "$tmp/$name" --list "$tmp/$name/list" 2>&1)
	status=$?
	if [ "$status" != "$want" ]; then
		echo "selftest $name: status $status, expected $want"; echo "$out"; fail=1
	fi
	for text in "$@"; do
		if ! grep -qF -- "$text" <<<"$out"; then
			echo "selftest $name: missing \"$text\" in:"; echo "$out"; fail=1
		fi
	done
}

mkdir -p "$tmp/clean" "$tmp/faults"
cat >"$tmp/clean/inline.h" <<'X'
inline int svc_inline(int x) { return x * 3; }
X
cat >"$tmp/clean/a_standins.cpp" <<'X'
#include "inline.h"
// Stand-in until the widget layer exists: no widget.
__attribute__((weak)) int svc_widget(int) { return 0; }
__attribute__((weak)) int svc_count;
int use_a(int (*f)(int)) { return f == svc_inline; }
X
cat >"$tmp/clean/b.cpp" <<'X'
#include "inline.h"
int use_b(int (*f)(int)) { return f == svc_inline; }
extern "C" long __ia32_sys_widget(const struct pt_regs *) { return 0; }
X
printf '# test list\nsvc_count\twidget layer\nsvc_widget\twidget layer\n' >"$tmp/clean/list"
build clean
expect clean 0 "2 live stand-ins"

cat >"$tmp/faults/standins_a.cpp" <<'X'
__attribute__((weak)) void svc_real(int) {}
__attribute__((weak)) void svc_sig(int) {}
__attribute__((weak)) void svc_twice() {}
__attribute__((weak)) void svc_listed() {}
// Stand-in until the gadget layer exists: nothing to do.
__attribute__((weak)) void svc_unlisted() {}
X
cat >"$tmp/faults/standins_b.cpp" <<'X'
__attribute__((weak)) void svc_twice() {}
X
cat >"$tmp/faults/real.cpp" <<'X'
__attribute__((weak)) int svc_hidden;
void svc_real(int) {}
void svc_sig(long) {}
long __ia32_sys_widget(const struct pt_regs *) { return 0; }
X
printf 'svc_hidden\tx\nsvc_listed\tx\nsvc_real\tx\nsvc_sig\tx\nsvc_twice\tx\nsvc_vanished\tx\n' >"$tmp/faults/list"
build faults
expect faults 1 \
	"svc_real: stand-in" "beside the real definition" \
	"svc_sig: stand-in _Z7svc_sigi beside a definition of _Z7svc_sigl" \
	"svc_twice: stand-in defined 2 times" \
	"svc_unlisted: stand-in not in" \
	"svc_vanished: listed, but no stand-in is defined" \
	"svc_hidden: stand-in in" "not in a *_standins.cpp file" \
	"wrapper __ia32_sys_widget has C++ linkage"

# --suggest names the lines to add and delete.
out=$(bash "$check" --build "$tmp/faults" --list "$tmp/faults/list" --suggest)
grep -q "^+ svc_unlisted$(printf '\t')gadget layer\$" <<<"$out" && grep -q '^- svc_vanished' <<<"$out" ||
	{ echo "selftest: --suggest printed:"; echo "$out"; fail=1; }
# The declaration check: a private declaration of another file's function
# is refused; forward declarations of the file's own functions, anonymous
# namespaces, macro calls, pointers to functions and the host layer are not.
decl=$here/../../scripts/check-declarations
cat >"$tmp/decl.cpp" <<'X'
#include <kavro/sched.h>
bool capable(int cap);
extern "C" void entry_stub();
struct page *page_of(const void *addr,
		     unsigned int flags);
static int local_helper(int);
namespace {
int anon_helper(int);
int anon_helper(int x) { return x; }
} // namespace
int own_forward(int);
early_param("word", own_forward);
void (*hook)(int);
int own_forward(int x) { return local_helper(x); }
static int local_helper(int x) { return x; }
#ifdef KAVRO_HOST_TEST
void host_only();
#endif
X
out=$(bash "$decl" "$tmp/decl.cpp")
status=$?
found=$(grep -c 'is declared here but defined elsewhere' <<<"$out")
if [ $status -ne 1 ] || [ "$found" -ne 3 ] || ! grep -q ':2: capable ' <<<"$out" ||
	! grep -q ' entry_stub ' <<<"$out" || ! grep -q ' page_of ' <<<"$out"; then
	echo "selftest: check-declarations printed (status $status):"; echo "$out"; fail=1
fi

# The header check: a function two headers declare is refused, naming both;
# headers that each declare their own functions pass.
cat >"$tmp/owner.h" <<'X'
#pragma once
void shared_service(int id);
int owner_only(void);
X
cat >"$tmp/user.h" <<'X'
#pragma once
void shared_service(int id);
void (*user_hook)(int);
inline int user_inline(int x) { return x; }
X
cat >"$tmp/other.h" <<'X'
#pragma once
int other_only(void);
X
out=$(bash "$decl" --headers "$tmp/owner.h" "$tmp/user.h" "$tmp/other.h")
status=$?
if [ $status -ne 1 ] || [ "$(grep -c '^[a-z_]*:' <<<"$out")" -ne 1 ] ||
	! grep -q "^shared_service: $tmp/owner.h $tmp/user.h\$" <<<"$out"; then
	echo "selftest: check-declarations --headers on a duplicate printed (status $status):"; echo "$out"; fail=1
fi
out=$(bash "$decl" --headers "$tmp/owner.h" "$tmp/other.h")
status=$?
if [ $status -ne 0 ]; then
	echo "selftest: check-declarations --headers refused distinct headers (status $status):"; echo "$out"; fail=1
fi

[ $fail -eq 0 ] && echo "selftest: the stand-in check refuses every fault and passes a clean set"
exit $fail
