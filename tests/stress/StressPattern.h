// The work that each thread of the stress program does, shared with the test
// that checks its trace: which call sites a thread enters, in which nesting.
#ifndef QUINDRAL_TESTS_STRESSPATTERN_H
#define QUINDRAL_TESTS_STRESSPATTERN_H

#include <cstdio>
#include <string>

namespace stress {

// Call sites, each with a name of its own.
constexpr int kSites = 300;

inline std::string siteName(int site) {
    char name[32];
    std::snprintf(name, sizeof name, "site %03d", site);
    return name;
}

// Calls visit(depth, site) for each scope that thread `thread` enters, in order:
// iteration i nests 1 + i % 4 scopes, outermost first; `pairs` scopes in all.
template <typename Visit>
void forEachScope(int thread, long pairs, Visit visit) {
    long done = 0;
    for (long i = 0; done < pairs; ++i) {
        const int depth = static_cast<int>(1 + i % 4);
        for (int k = 0; k < depth && done < pairs; ++k, ++done) {
            visit(k, static_cast<int>((thread * 131 + i * 17 + k * 7) % kSites));
        }
    }
}

}  // namespace stress

#endif
