// Network devices: only what the library uses so far; the network device
// layer adds the rest.
#pragma once

struct irq_moder;

struct net_device {
	struct irq_moder *irq_moder; // interrupt moderation, or null
};
