// A first-in-first-out queue on a vector that, once it has grown to the depth
// it needs, never allocates again: the hand-over paths stay allocation-free in
// steady state.
#ifndef QUINDRAL_COLLECT_FIFOQUEUE_H
#define QUINDRAL_COLLECT_FIFOQUEUE_H

#include <cstddef>
#include <vector>

namespace Quindral {

// The live entries of `items` are [front, items.size()). Pushing may grow the
// vector (the allocation failure then reaches the caller and nothing changes);
// popping never releases capacity.
template <typename T>
void fifoPush(std::vector<T>& items, std::size_t& front, const T& item) {
    if (front != 0 && items.size() == items.capacity()) {
        // Reuse the consumed head before growing.
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(front));
        front = 0;
    }
    items.push_back(item);
}

template <typename T>
bool fifoEmpty(const std::vector<T>& items, std::size_t front) {
    return front == items.size();
}

// Requires a non-empty queue.
template <typename T>
T fifoPop(std::vector<T>& items, std::size_t& front) {
    T item = items[front++];
    if (front == items.size()) {
        items.clear();
        front = 0;
    }
    return item;
}

template <typename T>
class FifoQueue {
public:
    void push(const T& item) { fifoPush(items_, front_, item); }
    bool empty() const { return fifoEmpty(items_, front_); }
    std::size_t size() const { return items_.size() - front_; }
    T pop() { return fifoPop(items_, front_); }
    // Requires a non-empty queue.
    const T& front() const { return items_[front_]; }

private:
    std::vector<T> items_;
    std::size_t front_ = 0;
};

}  // namespace Quindral

#endif
