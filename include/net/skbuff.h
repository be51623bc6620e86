// Socket buffers: the packet and message buffers of the network stack.
// Only the linear part that message builders append to is described here.
#pragma once

#include <kavro/types.h>

// The data lies in [data, tail) of the linear area [head, end); data_len
// counts bytes held in page fragments beyond it.
struct sk_buff {
	unsigned char *head;
	unsigned char *data;
	unsigned char *tail;
	unsigned char *end;
	unsigned int len;
	unsigned int data_len;
};

inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }

// Bytes that can still be appended; none once the buffer has paged data.
inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}

// Appends len bytes to the linear area and returns where they start; the
// caller makes sure the tail room suffices.
void *skb_put(struct sk_buff *skb, unsigned int len);
