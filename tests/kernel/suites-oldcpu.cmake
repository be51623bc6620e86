# Processors at the floor (i686 with PAE, CX8 and CMOV) but without SSE2:
# every instruction above the floor goes through a feature check, so start-up
# runs to its end and kernel threads switch.
foreach(model pentium2 qemu32,-sse,-sse2)
  string(REGEX REPLACE "[,]" "" tag "${model}")
  kavro_qemu_test(NAME oldcpu-${tag} IMAGE vmkavro CPU ${model} TIMEOUT 60
                  UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                  EXPECT "tsc: Detected " "Calibrating delay loop")
  kavro_qemu_test(NAME oldcpu-${tag}-threads SUITES task_state,entry_work,sched CPU ${model})
endforeach()
