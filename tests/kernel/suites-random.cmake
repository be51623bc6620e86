# The random generator: unseeded at start (the processor's generator not
# trusted) and made ready by credit requests or by the timer-jitter
# generator, and seeded at start-up by RDRAND, printing its one
# "crng init done".
kavro_qemu_test(NAME random-unseeded SUITES random_unseeded APPEND "random.trust_cpu=0")
kavro_qemu_test(NAME random-jitter SUITES random_jitter APPEND "random.trust_cpu=0")
kavro_qemu_test(NAME random-seeded SUITES random_seeded CPU max EXPECT "random: crng init done")
