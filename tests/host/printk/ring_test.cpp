// The record ring on small private rings: sequence numbers, states, text
// blocks that wrap, overwriting, reopening, and many writers and readers
// at once.
#include <gtest/gtest.h>
#include <string.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <kavro/printk_ringbuffer.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

struct TestRing {
	std::vector<char> text;
	std::vector<prb_desc> descs;
	std::vector<printk_info> infos;
	printk_ringbuffer rb;
	TestRing(unsigned text_bits, unsigned desc_bits)
		: text(1u << text_bits), descs(1u << desc_bits), infos(1u << desc_bits)
	{
		prb_init(&rb, text.data(), text_bits, descs.data(), desc_bits, infos.data());
	}
};

// Writes one record; final selects finalize over commit.
bool write_rec(printk_ringbuffer *rb, const std::string &s, bool final = true, u32 caller = 1)
{
	prb_reserved_entry e;
	printk_record r;
	prb_rec_init_wr(&r, s.size());
	if (!prb_reserve(&e, rb, &r))
		return false;
	memcpy(r.text_buf, s.data(), s.size());
	r.info->text_len = s.size();
	r.info->caller_id = caller;
	if (final)
		prb_final_commit(&e);
	else
		prb_commit(&e);
	return true;
}

// Reads the first readable record at or after seq.
bool read_rec(printk_ringbuffer *rb, u64 seq, u64 *got_seq, std::string *text)
{
	printk_info info;
	char buf[1024];
	printk_record r;
	prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	if (!prb_read_valid(rb, seq, &r))
		return false;
	*got_seq = info.seq;
	*text = std::string(buf, info.text_len < sizeof(buf) ? info.text_len : sizeof(buf));
	return true;
}

TEST(PrintkRing, InitialLayoutAndFirstRecord)
{
	TestRing t(8, 4);
	EXPECT_EQ(t.rb.desc_ring.head_id, 0x3fffffefu);
	EXPECT_EQ(t.rb.text_data_ring.head_lpos, 0xffffff00u);
	EXPECT_EQ(prb_next_seq(&t.rb), 0u);
	EXPECT_EQ(prb_next_reserve_seq(&t.rb), 0u);

	ASSERT_TRUE(write_rec(&t.rb, "hello", false));
	EXPECT_EQ(prb_next_seq(&t.rb), 0u); // committed, not yet final
	EXPECT_EQ(prb_next_reserve_seq(&t.rb), 1u);
	EXPECT_EQ(t.infos[0].seq, 0u);
	// The next reservation finalizes it.
	ASSERT_TRUE(write_rec(&t.rb, "x"));
	EXPECT_EQ(prb_next_seq(&t.rb), 2u);
	u64 s;
	std::string txt;
	ASSERT_TRUE(read_rec(&t.rb, 0, &s, &txt));
	EXPECT_EQ(s, 0u);
	EXPECT_EQ(txt, "hello");
}

TEST(PrintkRing, EmptyRecordIsAnEmptyLineNotLost)
{
	TestRing t(8, 4);
	ASSERT_TRUE(write_rec(&t.rb, ""));
	EXPECT_EQ(t.descs[0].text_blk_lpos.begin, PRB_EMPTY_LINE_LPOS);
	u64 s;
	std::string txt = "junk";
	ASSERT_TRUE(read_rec(&t.rb, 0, &s, &txt));
	EXPECT_EQ(s, 0u);
	EXPECT_EQ(txt, "");
}

TEST(PrintkRing, TooLargeRequestFailsAtOnce)
{
	TestRing t(8, 4);
	prb_reserved_entry e;
	printk_record r;
	prb_rec_init_wr(&r, 256 - 4 - 3); // block of 256 - 4 + 4 > 252
	EXPECT_FALSE(prb_reserve(&e, &t.rb, &r));
	prb_rec_init_wr(&r, 248); // block of 252 fits exactly
	ASSERT_TRUE(prb_reserve(&e, &t.rb, &r));
	prb_final_commit(&e);
	EXPECT_EQ(t.rb.fail, 0u);
}

TEST(PrintkRing, BlockCrossingTheEndStartsAtIndexZero)
{
	TestRing t(8, 4);
	ASSERT_TRUE(write_rec(&t.rb, std::string(196, 'a'))); // block 200 at 0
	std::string big(60, 'b');
	for (int i = 0; i < 60; i++)
		big[i] = 'A' + i % 26;
	prb_reserved_entry e;
	printk_record r;
	prb_rec_init_wr(&r, big.size());
	ASSERT_TRUE(prb_reserve(&e, &t.rb, &r));
	EXPECT_EQ(r.text_buf, t.text.data() + 4); // data at index 0 + id
	// 56 bytes wasted at the end plus the 64-byte block.
	EXPECT_EQ(prb_record_text_space(&e), 56u + 64u);
	memcpy(r.text_buf, big.data(), big.size());
	r.info->text_len = big.size();
	prb_final_commit(&e);

	u64 s;
	std::string txt;
	ASSERT_TRUE(read_rec(&t.rb, 1, &s, &txt));
	EXPECT_EQ(s, 1u);
	EXPECT_EQ(txt, big);
	// The first record was overwritten by the wrapping block.
	ASSERT_TRUE(read_rec(&t.rb, 0, &s, &txt));
	EXPECT_EQ(s, 1u);
}

TEST(PrintkRing, OverwritingMovesTheOldestAndIdsWrap)
{
	TestRing t(8, 4);
	for (int i = 0; i < 100; i++)
		ASSERT_TRUE(write_rec(&t.rb, "rec" + std::to_string(i)));
	EXPECT_EQ(prb_next_seq(&t.rb), 100u);
	EXPECT_EQ(prb_next_reserve_seq(&t.rb), 100u); // ids wrapped past 0x3fffffff
	const u64 first = prb_first_valid_seq(&t.rb);
	EXPECT_GT(first, 80u);
	u64 s;
	std::string txt;
	ASSERT_TRUE(read_rec(&t.rb, 3, &s, &txt)); // a reader behind jumps
	EXPECT_EQ(s, first);
	EXPECT_EQ(txt, "rec" + std::to_string(first));
	for (u64 q = first; q < 100; q++) {
		ASSERT_TRUE(read_rec(&t.rb, q, &s, &txt));
		EXPECT_EQ(s, q);
		EXPECT_EQ(txt, "rec" + std::to_string(q));
	}
	EXPECT_FALSE(read_rec(&t.rb, 100, &s, &txt));
}

TEST(PrintkRing, UnfinishedRecordsBlockReservationsWithoutDamage)
{
	TestRing t(10, 2); // 4 descriptors
	std::vector<prb_reserved_entry> held(4);
	ASSERT_TRUE(write_rec(&t.rb, "kept"));
	// Reserve the rest and keep them reserved.
	int reserved = 0;
	for (int i = 0; i < 4; i++) {
		printk_record r;
		prb_rec_init_wr(&r, 8);
		if (!prb_reserve(&held[reserved], &t.rb, &r))
			break;
		memcpy(r.text_buf, "reserved", 8);
		r.info->text_len = 8;
		reserved++;
	}
	EXPECT_EQ(reserved, 3);
	const u32 fails = t.rb.fail;
	EXPECT_GE(fails, 1u);
	EXPECT_FALSE(write_rec(&t.rb, "nope"));
	EXPECT_EQ(t.rb.fail, fails + 1);
	for (int i = 0; i < reserved; i++)
		prb_final_commit(&held[i]);
	// The failed attempt recycled only the finalized oldest record; the
	// unfinished ones come through whole.
	u64 s;
	std::string txt;
	for (u64 q = 1; q <= 3; q++) {
		ASSERT_TRUE(read_rec(&t.rb, q, &s, &txt));
		EXPECT_EQ(s, q);
		EXPECT_EQ(txt, "reserved");
	}
	EXPECT_EQ(prb_next_seq(&t.rb), 4u);
	EXPECT_TRUE(write_rec(&t.rb, "now")); // the tail can move again
	ASSERT_TRUE(read_rec(&t.rb, 4, &s, &txt));
	EXPECT_EQ(txt, "now");
}

// A record committed (not finalized) after a newer one was reserved can no
// longer be extended: the commit finalizes it, and readers see it at once.
TEST(PrintkRing, CommitAfterANewerReservationFinalizes)
{
	TestRing t(8, 4);
	prb_reserved_entry a, b;
	printk_record ra, rb;
	prb_rec_init_wr(&ra, 3);
	ASSERT_TRUE(prb_reserve(&a, &t.rb, &ra));
	memcpy(ra.text_buf, "old", 3);
	ra.info->text_len = 3;
	prb_rec_init_wr(&rb, 3);
	ASSERT_TRUE(prb_reserve(&b, &t.rb, &rb));
	memcpy(rb.text_buf, "new", 3);
	rb.info->text_len = 3;
	prb_commit(&a);
	u64 s;
	std::string txt;
	ASSERT_TRUE(read_rec(&t.rb, 0, &s, &txt));
	EXPECT_EQ(s, 0u);
	EXPECT_EQ(txt, "old");
	EXPECT_EQ(prb_next_seq(&t.rb), 1u);
	prb_final_commit(&b);
	EXPECT_EQ(prb_next_seq(&t.rb), 2u);
}

// The next sequence to be reserved follows the records across the wrap of
// the 30-bit descriptor ids (a new ring starts just below it).
TEST(PrintkRing, NextReserveSeqAcrossTheIdWrap)
{
	TestRing t(10, 2);
	EXPECT_EQ(prb_next_reserve_seq(&t.rb), 0u);
	// Each record is counted while still reserved (its id may have wrapped
	// while the last finalized one's has not) and once finalized.
	for (u64 i = 0; i < 20; i++) {
		prb_reserved_entry e;
		printk_record r;
		prb_rec_init_wr(&r, 1);
		ASSERT_TRUE(prb_reserve(&e, &t.rb, &r));
		r.info->text_len = 0;
		EXPECT_EQ(prb_next_reserve_seq(&t.rb), i + 1) << i;
		prb_final_commit(&e);
		EXPECT_EQ(prb_next_reserve_seq(&t.rb), i + 1) << i;
	}
}

TEST(PrintkRing, ReopeningTheLastRecord)
{
	TestRing t(8, 4);
	prb_reserved_entry e;
	printk_record r;
	ASSERT_TRUE(write_rec(&t.rb, "abc", false, 7));

	prb_rec_init_wr(&r, 3);
	EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 8, 1024)); // other caller
	prb_rec_init_wr(&r, 3);
	EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 7, 5)); // over the maximum
	prb_rec_init_wr(&r, 3);
	ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 7, 1024));
	EXPECT_EQ(memcmp(r.text_buf, "abc", 3), 0);
	memcpy(r.text_buf + r.info->text_len, "def", 3);
	r.info->text_len += 3;
	prb_commit(&e);
	EXPECT_EQ(prb_next_seq(&t.rb), 0u);

	// A finalized record can no longer be extended.
	ASSERT_TRUE(write_rec(&t.rb, "next", true, 7));
	prb_rec_init_wr(&r, 1);
	EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 7, 1024));
	u64 s;
	std::string txt;
	ASSERT_TRUE(read_rec(&t.rb, 0, &s, &txt));
	EXPECT_EQ(txt, "abcdef");
}

TEST(PrintkRing, GrowingPastTheEndCopiesTheTextToIndexZero)
{
	TestRing t(8, 4);
	ASSERT_TRUE(write_rec(&t.rb, std::string(196, 'a'))); // 0..200
	ASSERT_TRUE(write_rec(&t.rb, "0123456789", false, 5)); // 200..216
	prb_reserved_entry e;
	printk_record r;
	prb_rec_init_wr(&r, 40); // 4 + 50 > 56 bytes left: wraps
	ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 5, 1024));
	EXPECT_EQ(r.text_buf, t.text.data() + 4);
	memset(r.text_buf + 10, 'z', 40);
	r.info->text_len = 50;
	prb_final_commit(&e);
	u64 s;
	std::string txt;
	ASSERT_TRUE(read_rec(&t.rb, 1, &s, &txt));
	EXPECT_EQ(s, 1u);
	EXPECT_EQ(txt, "0123456789" + std::string(40, 'z'));
}

// Text of record n of writer w: self-checking, so a torn copy shows.
std::string pattern(unsigned w, unsigned n)
{
	std::string s = "w" + std::to_string(w) + ":" + std::to_string(n) + ":";
	const unsigned len = 5 + (n * 7 + w) % 60;
	for (unsigned i = 0; i < len; i++)
		s += static_cast<char>('a' + (w + n + i) % 26);
	return s;
}

bool parse_and_check(const std::string &txt, unsigned *w, unsigned *n)
{
	if (sscanf(txt.c_str(), "w%u:%u:", w, n) != 2)
		return false;
	return txt == pattern(*w, *n);
}

void run_concurrent(unsigned text_bits, unsigned desc_bits, unsigned writers, unsigned per_writer,
		    bool expect_all)
{
	TestRing t(text_bits, desc_bits);
	std::atomic<bool> done{false};
	std::atomic<int> bad{0};
	std::atomic<int> reads{0};

	auto reader = [&] {
		u64 seq = 0, last = 0;
		bool any = false;
		while (!done.load() || prb_read_valid(&t.rb, seq, nullptr)) {
			u64 s;
			std::string txt;
			if (!read_rec(&t.rb, seq, &s, &txt)) {
				std::this_thread::yield();
				continue;
			}
			unsigned w, n;
			if (!parse_and_check(txt, &w, &n) || (any && s <= last))
				bad++;
			any = true;
			last = s;
			seq = s + 1;
			reads++;
		}
	};
	std::vector<std::thread> threads;
	for (int i = 0; i < 2; i++)
		threads.emplace_back(reader);
	std::vector<std::thread> ws;
	for (unsigned w = 0; w < writers; w++)
		ws.emplace_back([&, w] {
			for (unsigned n = 0; n < per_writer; n++)
				while (!write_rec(&t.rb, pattern(w, n), true, w))
					std::this_thread::yield();
		});
	for (auto &th : ws)
		th.join();
	done = true;
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(reads.load(), 0);
	// A reservation whose text found no room still used a sequence
	// number (a record with lost data); with room for all, none does.
	if (expect_all) {
		EXPECT_EQ(prb_next_seq(&t.rb), static_cast<u64>(writers) * per_writer);
	} else {
		EXPECT_GE(prb_next_seq(&t.rb), static_cast<u64>(writers) * per_writer);
	}

	// Every record that is still there is whole; with room for all,
	// every record of every writer is there exactly once, in its order.
	std::vector<std::vector<unsigned>> seen(writers);
	u64 seq = prb_first_valid_seq(&t.rb), s;
	std::string txt;
	while (read_rec(&t.rb, seq, &s, &txt)) {
		unsigned w, n;
		ASSERT_TRUE(parse_and_check(txt, &w, &n)) << txt;
		seen[w].push_back(n);
		seq = s + 1;
	}
	for (unsigned w = 0; w < writers; w++) {
		for (size_t i = 1; i < seen[w].size(); i++)
			EXPECT_EQ(seen[w][i], seen[w][i - 1] + 1);
		if (expect_all) {
			EXPECT_EQ(seen[w].size(), per_writer);
		}
	}
}

TEST(PrintkRing, ConcurrentWritersAndReadersLoseAndTearNothing)
{
	run_concurrent(17, 12, 4, 500, true);
}

TEST(PrintkRing, ConcurrentWritersOverwritingASmallRing)
{
	run_concurrent(10, 5, 4, 1000, false);
}

TEST(PrintkRing, LatchedSequence)
{
	latched_seq ls = {};
	latched_seq_write(&ls, 0x123456789ULL);
	EXPECT_EQ(latched_seq_read(&ls), 0x123456789ULL);
	EXPECT_EQ(ls.seqcount, 2u);
}

} // namespace
