// Storage that the render path reuses once warmed up, so that a frame in
// steady state makes no heap allocation: a recycling allocator for the
// engine's node-based containers, and pools of shared blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverTypes.h"

namespace Convolver {

// Small allocations (up to 4 KiB) are recycled through free lists of the
// thread that frees them; larger ones go to the heap. A list keeps at most
// kMaxFree blocks, so memory allocated on one thread (a worker) and freed on
// another (the render thread) stays bounded. Any thread.
namespace recycling {
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 256;  // up to 4096 bytes
constexpr std::size_t kMaxFree = 4096;

struct FreeLists {
  struct Node {
    Node* next;
  };
  Node* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};
  ~FreeLists() {
    for (std::size_t c = 0; c < kClasses; ++c)
      while (Node* n = heads[c]) {
        heads[c] = n->next;
        ::operator delete(n);
      }
  }
};

// Set once a thread's lists are gone (at thread exit), after which its
// blocks go straight back to the heap.
inline bool& listsGone() {
  thread_local bool gone = false;
  return gone;
}

struct ThreadLists : FreeLists {
  ~ThreadLists() { listsGone() = true; }
};

inline FreeLists* lists() {
  if (listsGone()) return nullptr;
  thread_local ThreadLists perThread;
  return &perThread;
}

inline void* allocate(std::size_t bytes) {
  const std::size_t c = (bytes + kGranule - 1) / kGranule;
  if (c == 0 || c >= kClasses) return ::operator new(bytes);
  FreeLists* l = lists();
  if (l && l->heads[c]) {
    FreeLists::Node* n = l->heads[c];
    l->heads[c] = n->next;
    --l->counts[c];
    return n;
  }
  return ::operator new(c * kGranule);
}

inline void deallocate(void* p, std::size_t bytes) {
  const std::size_t c = (bytes + kGranule - 1) / kGranule;
  if (c == 0 || c >= kClasses) {
    ::operator delete(p);
    return;
  }
  FreeLists* l = lists();
  if (!l || l->counts[c] >= kMaxFree) {
    ::operator delete(p);
    return;
  }
  FreeLists::Node* n = static_cast<FreeLists::Node*>(p);
  n->next = l->heads[c];
  l->heads[c] = n;
  ++l->counts[c];
}
// Blocks made on one thread (the one that queues a set-up) for the lists of
// another (the render thread), so that the containers there grow into
// memory made beforehand. Move-only.
class Donation {
 public:
  Donation() = default;
  ~Donation() { clear(); }
  Donation(const Donation&) = delete;
  Donation& operator=(const Donation&) = delete;
  Donation(Donation&& other) noexcept : chains(std::move(other.chains)) { other.chains.clear(); }
  Donation& operator=(Donation&& other) noexcept {
    if (this != &other) {
      clear();
      chains.swap(other.chains);
    }
    return *this;
  }

  // Adds count blocks of the given size (sizes the lists do not keep are
  // ignored). Any thread; allocates.
  void add(std::size_t bytes, std::size_t count) {
    const std::size_t c = (bytes + kGranule - 1) / kGranule;
    if (c == 0 || c >= kClasses) return;
    Chain* chain = nullptr;
    for (Chain& existing : chains)
      if (existing.sizeClass == c) chain = &existing;
    if (!chain) {
      chains.push_back(Chain{c, nullptr, 0});
      chain = &chains.back();
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto* n = static_cast<FreeLists::Node*>(::operator new(c * kGranule));
      n->next = chain->head;
      chain->head = n;
      ++chain->count;
    }
  }
  // Hands the blocks to the calling thread's lists as far as they have room;
  // the rest stays here. Allocates nothing.
  void giveToThisThread() {
    FreeLists* l = lists();
    if (!l) return;
    for (Chain& chain : chains) {
      while (chain.head && l->counts[chain.sizeClass] < kMaxFree) {
        FreeLists::Node* n = chain.head;
        chain.head = n->next;
        --chain.count;
        n->next = l->heads[chain.sizeClass];
        l->heads[chain.sizeClass] = n;
        ++l->counts[chain.sizeClass];
      }
    }
  }
  std::size_t blocks() const {
    std::size_t n = 0;
    for (const Chain& chain : chains) n += chain.count;
    return n;
  }

 private:
  struct Chain {
    std::size_t sizeClass;
    FreeLists::Node* head;
    std::size_t count;
  };
  void clear() {
    for (Chain& chain : chains)
      while (FreeLists::Node* n = chain.head) {
        chain.head = n->next;
        ::operator delete(n);
      }
    chains.clear();
  }
  std::vector<Chain> chains;
};
}  // namespace recycling

template <typename T>
struct RecyclingAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = RecyclingAllocator<U>;
  };
  RecyclingAllocator() noexcept = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(recycling::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { recycling::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const RecyclingAllocator<U>&) const noexcept { return false; }
};

// Time blocks handed out as shared pointers and taken back once nobody else
// holds them (the pool's own reference is the last). One thread takes from a
// pool; others may hold and drop its blocks.
class BlockPool {
 public:
  // A zeroed block of n samples.
  // Makes free blocks of n samples until count of them are free (as far as
  // the pool has room). Before the pool is shared: the thread that builds it.
  void prime(unsigned n, std::size_t count) {
    std::size_t free = 0;
    for (const auto& block : blocks)
      if (block.use_count() == 1 && block->size() == n) ++free;
    for (; free < count && blocks.size() < kMaxBlocks; ++free)
      blocks.push_back(boost::shared_ptr<TimeBlock>(new TimeBlock(n)));
  }
  boost::shared_ptr<TimeBlock> acquire(unsigned n) {
    // The search goes on from the block taken last: blocks come back in
    // about the order they went out, so a free one is found at once even
    // when hundreds are out (the time output of a large partition).
    const std::size_t count = blocks.size();
    std::size_t spare = count;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = cursor + k < count ? cursor + k : cursor + k - count;
      if (blocks[i].use_count() != 1) continue;
      if (blocks[i]->size() == n) {
        std::fill(blocks[i]->samples.begin(), blocks[i]->samples.end(), 0.0f);
        cursor = i + 1 < count ? i + 1 : 0;
        return blocks[i];
      }
      if (spare == count) spare = i;
    }
    boost::shared_ptr<TimeBlock> block(new TimeBlock(n));
    if (spare < blocks.size() && blocks.size() >= kMaxBlocks) {
      blocks[spare] = block;  // a free block of another size (say, of an old frame size) makes room
      return block;
    }
    blocks.push_back(block);
    // Headroom for a late consumer, so that one burst later does not allocate.
    for (unsigned i = 0; i < kHeadroom && blocks.size() < kMaxBlocks; ++i)
      blocks.push_back(boost::shared_ptr<TimeBlock>(new TimeBlock(n)));
    return block;
  }

 private:
  // Room for the time output of the largest partition at a small frame size
  // (two of its periods in frames).
  static constexpr std::size_t kMaxBlocks = 4096;
  static constexpr unsigned kHeadroom = 2;
  std::vector<boost::shared_ptr<TimeBlock>> blocks;
  std::size_t cursor = 0;
};

// Spectra that their single owner returns explicitly. Used under the owner's
// lock.
class SpectrumPool {
 public:
  // Zeroed unless zero is false (the caller zeroes it).
  boost::shared_ptr<FreqBlock> acquire(unsigned bins, bool zero = true) {
    for (std::size_t i = free.size(); i-- > 0;) {
      if (free[i]->size() != bins) continue;
      boost::shared_ptr<FreqBlock> spectrum = free[i];
      free[i] = free.back();
      free.pop_back();
      if (zero) std::fill(spectrum->bins.begin(), spectrum->bins.end(), Complex{0.0f, 0.0f});
      return spectrum;
    }
    return boost::shared_ptr<FreqBlock>(new FreqBlock(bins));
  }
  // Kept for reuse while there is room (the list never grows here, so that
  // releasing does not allocate); otherwise let go.
  void release(boost::shared_ptr<FreqBlock>& spectrum) {
    if (spectrum.use_count() == 1 && free.size() < free.capacity()) free.push_back(spectrum);
    spectrum.reset();
  }
  void clear() { free.clear(); }
  // Takes spares (made with room besides their own) as the free list; what
  // was free joins them as far as there is room, and per size no more than
  // the most of that size any of the last few spares brought: the
  // responses still ringing out need no more of theirs than they were made
  // with, and without that bound every switch would carry the old list
  // along again until the room is full of the largest spectra. spares is
  // left with the old list and the spectra not carried, to be released by
  // whoever made it. Allocates nothing.
  void adopt(std::vector<boost::shared_ptr<FreqBlock>>& spares) {
    SizeCounts brought{};
    for (const auto& spectrum : spares)
      if (spectrum) add(brought, spectrum->size());
    history[nextHistory] = brought;
    nextHistory = (nextHistory + 1) % kHistory;
    SizeCounts carried{};
    for (auto& spectrum : free) {
      if (!spectrum || spares.size() >= spares.capacity()) continue;
      const unsigned bins = spectrum->size();
      unsigned most = 0;
      for (const SizeCounts& earlier : history) most = std::max(most, countOf(earlier, bins));
      if (countOf(carried, bins) >= most) continue;
      add(carried, bins);
      spares.push_back(std::move(spectrum));
    }
    free.swap(spares);
  }
  static constexpr std::size_t kRoom = 256;

  SpectrumPool() { free.reserve(kRoom); }

 private:
  // Spectra by bin count: a few sizes (a block pattern has at most a handful).
  static constexpr std::size_t kSizes = 8, kHistory = 4;
  struct SizeCount {
    unsigned bins = 0, count = 0;
  };
  typedef std::array<SizeCount, kSizes> SizeCounts;
  static unsigned countOf(const SizeCounts& counts, unsigned bins) {
    for (const SizeCount& entry : counts)
      if (entry.count && entry.bins == bins) return entry.count;
    return 0;
  }
  // One more of `bins` (a new size takes a free entry; beyond kSizes sizes
  // it goes uncounted).
  static void add(SizeCounts& counts, unsigned bins) {
    for (SizeCount& entry : counts) {
      if (entry.count == 0) entry.bins = bins;
      if (entry.bins == bins) {
        ++entry.count;
        return;
      }
    }
  }

  std::vector<boost::shared_ptr<FreqBlock>> free;
  std::array<SizeCounts, kHistory> history{};  // what the last spares brought
  std::size_t nextHistory = 0;
};

}  // namespace Convolver
