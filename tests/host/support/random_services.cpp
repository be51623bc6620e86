// The random generator as the host tests see it: every value comes from
// get_random_bytes, whose pattern the tests set (textsvc_services.h);
// bounded values follow the generator's own rule; entropy sources and the
// processor hot-plug steps have nothing to do.
#include <kavro/random.h>

#include "../../../drivers/serial-char/random_mix.h"

namespace {
template <typename T>
T random_value()
{
	T v;

	get_random_bytes(&v, sizeof(v));
	return v;
}
} // namespace

u8 get_random_u8(void) { return random_value<u8>(); }
u16 get_random_u16(void) { return random_value<u16>(); }
u32 get_random_u32(void) { return random_value<u32>(); }
u64 get_random_u64(void) { return random_value<u64>(); }
u32 __get_random_u32_below(u32 ceil) { return random_u32_below(ceil, get_random_u32); }

void add_device_randomness(const void *buf, size_t len) {}
void add_interrupt_randomness(int irq) {}
int random_prepare_cpu(unsigned int cpu) { return 0; }
int random_online_cpu(unsigned int cpu) { return 0; }
