// SPDX-License-Identifier: MIT
// A C++ program built against the installed library: peephole.h as it
// stands, the stream held by a unique_ptr. It rewrites a small listing in
// one call and as a stream in pieces of three bytes into room of five, and
// compares both with the bytes the program writes for that listing. Exit
// status 0 when all agree, 1 otherwise.
#include <peephole.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view listing = "push 'a'\npush 'b'\nprint\npush '1'\nsubtract\n";
constexpr std::string_view expected = "push 'a','b'\r\nprint\r\ndecrement\r\n";

struct stream_free {
    void operator()(peephole_stream* s) const { peephole_stream_free(s); }
};

bool same(const char* how, std::string_view out) {
    if (out == expected) return true;
    std::fprintf(stderr, "consumer.cpp: %s wrote \"%.*s\"\n", how, static_cast<int>(out.size()),
                 out.data());
    return false;
}

}  // namespace

int main() {
    bool ok = true;
#ifdef PEEPHOLE_EXPECTED_VERSION
    if (std::string_view(peephole_version()) != PEEPHOLE_EXPECTED_VERSION) {
        std::fprintf(stderr, "consumer.cpp: the library is version %s, not %s\n",
                     peephole_version(), PEEPHOLE_EXPECTED_VERSION);
        ok = false;
    }
#endif
    std::string out(peephole_bound(listing.size()), '\0');
    size_t size = 0;
    if (peephole_rewrite(listing.data(), listing.size(), out.data(), out.size(), &size) !=
        PEEPHOLE_END) {
        std::fprintf(stderr, "consumer.cpp: peephole_rewrite failed\n");
        ok = false;
    } else {
        ok = same("peephole_rewrite", std::string_view(out).substr(0, size)) && ok;
    }

    std::unique_ptr<peephole_stream, stream_free> stream(peephole_stream_create());
    if (!stream) {
        std::fprintf(stderr, "consumer.cpp: no stream\n");
        return 1;
    }
    std::string streamed;
    size_t taken = 0;
    int status = PEEPHOLE_MORE;
    for (int calls = 0; status == PEEPHOLE_MORE && calls < 10000; calls++) {
        const size_t piece = std::min<size_t>(3, listing.size() - taken);
        peephole_in in{listing.data() + taken, piece, 0};
        char room[5];
        peephole_out o{room, sizeof room, 0};
        status = peephole_stream_rewrite(stream.get(), &o, &in, taken + piece == listing.size());
        taken += in.pos;
        streamed.append(room, o.pos);
    }
    if (status != PEEPHOLE_END) {
        std::fprintf(stderr, "consumer.cpp: the stream ended with %d\n", status);
        ok = false;
    } else {
        ok = same("the stream", streamed) && ok;
    }
    return ok ? 0 : 1;
}
