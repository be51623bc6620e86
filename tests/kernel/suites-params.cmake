# Boot parameters and kernel symbols: parameters set from the command line,
# unclaimed words reported as the first program's, symbol printing; and too
# many bare words end start-up once the console is up.
kavro_qemu_test(NAME params SUITES params
                APPEND "ktestparams.level=5 ktestparams.quiet ktestparams.flags=7,-2,0x10 randomize_kstack_offset=on foo=bar baz"
                EXPECT "Unknown kernel command line parameters \"baz foo=bar\", will be passed to user space.")
kavro_qemu_test(NAME params-too-many-init-vars IMAGE vmkavro TIMEOUT 60
                APPEND "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w30 w31 w32 w33"
                UNTIL "Kernel panic - not syncing: Too many boot init vars at `w33'")
