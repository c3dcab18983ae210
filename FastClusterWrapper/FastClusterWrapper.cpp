// Centroid linkage by the generic agglomeration scheme with lazily refreshed nearest-neighbour candidates.
//
// Every cluster x >= 1 keeps a lower bound mindist[x] of its squared distance to the active clusters with smaller
// labels, and the candidate nn[x] that realised it. Distances between untouched clusters never change and a merge
// only removes clusters from a candidate set (the new cluster has the largest label), so a bound can only grow: a
// candidate that became inactive is recomputed when its owner reaches the top of the heap, and the top of the heap
// with an active candidate is the closest pair. Distances are never stored as a matrix.
#include "FastClusterWrapper/FastClusterWrapper.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace {

using label_t = std::size_t;

// Thrown when a squared distance comes out NaN: the ordering of the whole run would be meaningless.
struct nan_error {};

// The number of distances computed together.
constexpr std::size_t batch_size = 8;

// Squared Euclidean distances from one row to up to batch_size others, one fused multiply-add per coordinate in
// coordinate order for each. Independent sums keep the multiply-add units busy; each sum is still the exact
// sequence of roundings of a single one. Built once with FMA instructions and once without (the multiply-add is then
// the library's), picked by the processor at first use: both give the same bits. Returns false when a distance is
// NaN (the caller throws).
[[gnu::always_inline]] inline bool squared_distances_body(const double* a, const double* const* rows,
                                                          std::size_t count, std::size_t d, double* out) {
    if (count == batch_size) {
        double sums[batch_size] = {};
        for (std::size_t i = 0; i < d; ++i) {
            const double x = a[i];
            for (std::size_t r = 0; r < batch_size; ++r) {
                const double difference = x - rows[r][i];
                sums[r] = std::fma(difference, difference, sums[r]);
            }
        }
        for (std::size_t r = 0; r < batch_size; ++r) out[r] = sums[r];
    } else {
        for (std::size_t r = 0; r < count; ++r) {
            const double* b = rows[r];
            double sum = 0.0;
            for (std::size_t i = 0; i < d; ++i) {
                const double difference = a[i] - b[i];
                sum = std::fma(difference, difference, sum);
            }
            out[r] = sum;
        }
    }
    bool ok = true;
    for (std::size_t r = 0; r < count; ++r) ok &= !std::isnan(out[r]);
    return ok;
}

bool squared_distances_portable(const double* a, const double* const* rows, std::size_t count, std::size_t d,
                                double* out) {
    return squared_distances_body(a, rows, count, d, out);
}

__attribute__((target("fma"))) bool squared_distances_fma(const double* a, const double* const* rows,
                                                          std::size_t count, std::size_t d, double* out) {
    return squared_distances_body(a, rows, count, d, out);
}

// Chosen at first use rather than by a load-time (IFUNC) resolver, which would run before a sanitizer's runtime is
// up and crash the program at start in those builds.
bool squared_distances(const double* a, const double* const* rows, std::size_t count, std::size_t d, double* out) {
    static const auto chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") ? &squared_distances_fma : &squared_distances_portable;
    }();
    return chosen(a, rows, count, d, out);
}

// A binary min-heap of labels ordered by an external value array indexed by label.
class binary_min_heap {
public:
    // Holds labels 1 ... count, slot k holding label k + 1; `values` and the slot map cover `labelCount` labels.
    binary_min_heap(std::vector<double>& values, std::size_t count, std::size_t labelCount)
        : values_(values), position_(count), slot_(labelCount, 0), size_(count) {
        for (std::size_t k = 0; k < count; ++k) {
            position_[k] = k + 1;
            slot_[k + 1] = k;
        }
    }

    void heapify() {
        if (size_ < 2) return;
        for (std::size_t s = size_ / 2; s-- > 0;) sift_down(s);
    }

    label_t top() const { return position_[0]; }

    // The label's value grew (or stayed): store it and move the label down.
    void update_geq(label_t x, double value) {
        values_[x] = value;
        sift_down(slot_[x]);
    }

    void remove(label_t x) {
        const std::size_t s = slot_[x];
        --size_;
        if (s == size_) return;  // it was the last slot
        const label_t moved = position_[size_];
        position_[s] = moved;
        slot_[moved] = s;
        if (values_[moved] <= values_[x]) sift_up(s);
        else sift_down(s);
    }

    // `fresh` takes `old`'s slot with the given value.
    void replace(label_t old, label_t fresh, double value) {
        const std::size_t s = slot_[old];
        position_[s] = fresh;
        slot_[fresh] = s;
        values_[fresh] = value;
        if (value <= values_[old]) sift_up(s);
        else sift_down(s);
    }

private:
    double value_at(std::size_t s) const { return values_[position_[s]]; }

    void swap_slots(std::size_t a, std::size_t b) {
        std::swap(position_[a], position_[b]);
        slot_[position_[a]] = a;
        slot_[position_[b]] = b;
    }

    void sift_down(std::size_t s) {
        while (2 * s + 1 < size_) {
            std::size_t child = 2 * s + 1;
            if (child + 1 < size_ && value_at(child + 1) < value_at(child)) ++child;
            if (!(value_at(child) < value_at(s))) break;
            swap_slots(s, child);
            s = child;
        }
    }

    void sift_up(std::size_t s) {
        while (s > 0) {
            const std::size_t parent = (s - 1) / 2;
            if (!(value_at(s) < value_at(parent))) break;
            swap_slots(s, parent);
            s = parent;
        }
    }

    std::vector<double>& values_;
    std::vector<label_t> position_;  // slot -> label
    std::vector<std::size_t> slot_;  // label -> slot
    std::size_t size_;
};

// The active clusters as a doubly linked list in increasing label order. A removed label gets successor 0, which no
// real label can have, so "inactive" is one comparison. Labels not created yet are linked but never reached: every
// walk stops before the label it works for.
class active_list {
public:
    explicit active_list(std::size_t labels) : next_(labels + 1), previous_(labels + 1) {
        for (std::size_t x = 0; x < labels; ++x) {
            next_[x] = x + 1;
            previous_[x + 1] = x;
        }
    }

    label_t start() const { return start_; }
    label_t next(label_t x) const { return next_[x]; }
    bool inactive(label_t x) const { return next_[x] == 0; }

    void remove(label_t x) {
        if (x == start_) {
            start_ = next_[x];
        } else {
            next_[previous_[x]] = next_[x];
            previous_[next_[x]] = previous_[x];
        }
        next_[x] = 0;
    }

private:
    std::vector<label_t> next_;
    std::vector<label_t> previous_;
    label_t start_ = 0;
};

// The data rows of items and the stored centroids of merged clusters.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* features, std::size_t n, std::size_t d)
        : features_(features), n_(n), d_(d), centroids_((n - 1) * d, 0.0), sizes_(2 * n - 1, 1) {}

    const double* row(label_t x) const { return x < n_ ? features_ + x * d_ : centroids_.data() + (x - n_) * d_; }
    double distance(label_t x, label_t y) const {
        const double* other = row(y);
        double result;
        if (!squared_distances(row(x), &other, 1, d_, &result)) throw nan_error{};
        return result;
    }
    // Distances from x to up to batch_size labels.
    void distances(label_t x, const label_t* ys, std::size_t count, double* out) const {
        const double* others[batch_size];
        for (std::size_t r = 0; r < count; ++r) others[r] = row(ys[r]);
        if (!squared_distances(row(x), others, count, d_, out)) throw nan_error{};
    }
    std::size_t size(label_t x) const { return sizes_[x]; }

    void merge(label_t a, label_t b, label_t into) {
        const double* rowA = row(a);
        const double* rowB = row(b);
        double* target = centroids_.data() + (into - n_) * d_;
        const double sizeA = static_cast<double>(sizes_[a]);
        const double sizeB = static_cast<double>(sizes_[b]);
        const double total = static_cast<double>(sizes_[a] + sizes_[b]);
        for (std::size_t i = 0; i < d_; ++i) target[i] = std::fma(rowA[i], sizeA, rowB[i] * sizeB) / total;
        sizes_[into] = sizes_[a] + sizes_[b];
    }

private:
    const double* features_;
    std::size_t n_;
    std::size_t d_;
    std::vector<double> centroids_;
    std::vector<std::size_t> sizes_;
};

uint32_t centroid_linkage(const double* features, std::size_t n, std::size_t d, double* output) {
    // The centroid storage is the one allocation that grows with n x d; refuse it before trying when it cannot fit.
    if (n - 1 > std::vector<double>().max_size() / d) return FASTCLUSTER_STATUS_OUT_OF_MEMORY;
    CentroidDissimilarity data(features, n, d);
    const std::size_t labels = 2 * n - 1;
    std::vector<double> mindist(labels, std::numeric_limits<double>::infinity());
    std::vector<label_t> nn(labels, 0);

    for (label_t i = 1; i < n; ++i) {
        double best = std::numeric_limits<double>::infinity();
        label_t candidate = 0;
        label_t batch[batch_size];
        double dist[batch_size];
        for (label_t j = 0; j < i; j += batch_size) {
            const std::size_t count = std::min<std::size_t>(batch_size, i - j);
            for (std::size_t r = 0; r < count; ++r) batch[r] = j + r;
            data.distances(i, batch, count, dist);
            for (std::size_t r = 0; r < count; ++r) {
                if (dist[r] < best) {
                    best = dist[r];
                    candidate = batch[r];
                }
            }
        }
        mindist[i] = best;
        nn[i] = candidate;
    }

    binary_min_heap heap(mindist, n - 1, labels);
    if (n > 2) heap.heapify();
    active_list active(labels);

    struct Merge {
        label_t a, b;
        double squared;
    };
    std::vector<Merge> merges;
    merges.reserve(n - 1);

    // The closest active cluster with a smaller label than `x`, scanning in label order, first minimum kept.
    auto nearest_below = [&](label_t x, label_t& candidate) {
        candidate = active.start();
        double best = data.distance(x, candidate);
        label_t batch[batch_size];
        double dist[batch_size];
        label_t y = active.next(candidate);
        while (y < x) {
            std::size_t count = 0;
            for (; count < batch_size && y < x; y = active.next(y)) batch[count++] = y;
            data.distances(x, batch, count, dist);
            for (std::size_t r = 0; r < count; ++r) {
                if (dist[r] < best) {
                    best = dist[r];
                    candidate = batch[r];
                }
            }
        }
        return best;
    };

    for (label_t j = n; j <= 2 * n - 2; ++j) {
        label_t a = heap.top();
        while (active.inactive(nn[a])) {
            const double refreshed = nearest_below(a, nn[a]);
            heap.update_geq(a, refreshed);
            a = heap.top();
        }
        const label_t b = nn[a];
        active.remove(a);
        active.remove(b);
        merges.push_back({a, b, mindist[a]});
        if (j == 2 * n - 2) break;

        data.merge(a, b, j);
        const double distance = nearest_below(j, nn[j]);
        // When b was the first active cluster the new first one has no smaller neighbour left and leaves the heap;
        // otherwise b leaves it. Either way that is the larger of b and the new start.
        heap.remove(std::max(b, active.start()));
        heap.replace(a, j, distance);
    }

    for (std::size_t k = 0; k < merges.size(); ++k) {
        const Merge& m = merges[k];
        double* row = output + 4 * k;
        row[0] = static_cast<double>(std::min(m.a, m.b));
        row[1] = static_cast<double>(std::max(m.a, m.b));
        row[2] = std::sqrt(m.squared);
        row[3] = static_cast<double>(data.size(m.a) + data.size(m.b));
    }
    return FASTCLUSTER_STATUS_OK;
}

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* features, uint64_t n, uint64_t d,
                                                         double* output, uint64_t capacity) {
    constexpr uint64_t limit = uint64_t{1} << 31;
    if (features == nullptr || output == nullptr) return FASTCLUSTER_STATUS_INVALID_ARGUMENT;
    if (n == 0) return FASTCLUSTER_STATUS_OK;
    if (d == 0) return FASTCLUSTER_STATUS_INVALID_ARGUMENT;
    if (n >= limit || d >= limit) return FASTCLUSTER_STATUS_TOO_LARGE;
    if (capacity < 4 * (n - 1)) return FASTCLUSTER_STATUS_BUFFER_TOO_SMALL;  // n < 2^31: no overflow
    if (n == 1) return FASTCLUSTER_STATUS_OK;
    try {
        return centroid_linkage(features, static_cast<std::size_t>(n), static_cast<std::size_t>(d), output);
    } catch (const std::bad_alloc&) {
        return FASTCLUSTER_STATUS_OUT_OF_MEMORY;
    } catch (const nan_error&) {
        return FASTCLUSTER_STATUS_NAN_DISTANCE;
    } catch (const std::exception&) {
        return FASTCLUSTER_STATUS_NAN_DISTANCE;
    } catch (...) {
        return FASTCLUSTER_STATUS_UNKNOWN;
    }
}
