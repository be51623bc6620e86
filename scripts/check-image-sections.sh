#!/usr/bin/env bash
# Every piece of the kernel image's code must lie inside the text the start-
# up protections know: code in a section of its own (placed after the text
# end by the linker) would be made non-executable with the data. (The
# replacement instructions of patched code are only copied, never run.)
set -euo pipefail
image=$1
bad=$(objdump -h "$image" | awk '/^ *[0-9]+ / { name = $2; getline; if ($0 ~ /CODE/) print name }' |
      grep -vxE '\.text|\.init\.text|\.exit\.text|\.altinstr_replacement' || true)
if [ -n "$bad" ]; then
    echo "check-image-sections: code outside .text and .init.text: $bad"
    exit 1
fi
echo "check-image-sections: pass"
