# The SysRq commands, their mask and the trigger file.
kavro_qemu_test(NAME sysrq SUITES sysrq)
# "sysrq_always_enabled" enables every command whatever the mask.
kavro_qemu_test(NAME sysrq-always SUITES sysrq_always APPEND "sysrq_always_enabled"
                EXPECT "sysrq: sysrq always enabled.")
