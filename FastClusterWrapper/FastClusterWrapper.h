/* Centroid-linkage agglomerative clustering of n feature vectors, behind a plain C interface.
 *
 * The dendrogram is written as n - 1 rows of 4 doubles in merge order (rows are not re-sorted, so a later row may
 * carry a smaller height): the smaller merged label, the larger merged label, the Euclidean distance between the
 * two centroids, and the number of items in the merged cluster. Items are labels 0 ... n - 1; merge k creates
 * label n + k. Reentrant; no global state; nothing but the status code reports a failure. */
#ifndef FASTCLUSTER_WRAPPER_H
#define FASTCLUSTER_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FASTCLUSTER_STATUS_OK 0u               /* also for n = 0 and n = 1: nothing written */
#define FASTCLUSTER_STATUS_INVALID_ARGUMENT 1u /* null feature or output pointer, or d = 0 */
#define FASTCLUSTER_STATUS_TOO_LARGE 2u        /* n or d is 2^31 or more */
#define FASTCLUSTER_STATUS_BUFFER_TOO_SMALL 3u /* capacity below 4 (n - 1) doubles */
#define FASTCLUSTER_STATUS_OUT_OF_MEMORY 4u    /* working memory could not be allocated */
#define FASTCLUSTER_STATUS_NAN_DISTANCE 5u     /* a squared distance was NaN, or another standard exception */
#define FASTCLUSTER_STATUS_UNKNOWN 255u        /* any other exception */

/* features: n x d doubles, row-major, read only. output: at least 4 (n - 1) doubles (capacity counts doubles).
 * Arguments are checked in this order before any memory is touched: null pointer, n = 0, d = 0, size limits,
 * capacity, n = 1. */
uint32_t fastcluster_compute_centroid_linkage(const double* features, uint64_t n, uint64_t d, double* output,
                                              uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif
