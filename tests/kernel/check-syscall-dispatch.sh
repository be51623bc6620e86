#!/bin/sh
# The system-call dispatch must reach every wrapper by a direct branch:
# no indirect jump or call (and so no jump table) in ia32_sys_call.
image=$1
dis=$(objdump -d --no-show-raw-insn "$image" | awk '/<_Z13ia32_sys_callPK7pt_regsj>:/,/^$/')
[ -n "$dis" ] || { echo "check-syscall-dispatch: ia32_sys_call not found in $image"; exit 1; }
if echo "$dis" | grep -qE '(jmp|call)[a-z]* +\*'; then
    echo "check-syscall-dispatch: indirect branch in ia32_sys_call:"
    echo "$dis" | grep -E '(jmp|call)[a-z]* +\*'
    exit 1
fi
direct=$(echo "$dis" | grep -cE '(jmp|call) +[0-9a-f]+ <__ia32_sys_')
if [ "$direct" -lt 400 ]; then
    echo "check-syscall-dispatch: only $direct direct branches to wrappers"
    exit 1
fi
echo "check-syscall-dispatch: $direct direct branches, no indirect ones"
