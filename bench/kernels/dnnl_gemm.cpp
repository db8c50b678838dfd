// oneDNN's matmul primitive (Debian's libdnnl 2.6, OpenMP runtime): one primitive per shape,
// created once and executed on the operands in place. Transposed operands are described by
// their strides, so nothing is copied; accumulation is a "sum" post-op. The implementation
// oneDNN picks for each shape goes to stderr.
#include <omp.h>

#include <map>
#include <oneapi/dnnl/dnnl.hpp>

#include "harness.h"

namespace {
using dnnl::memory;
dnnl::engine& engine() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}
dnnl::stream& stream() {
    static dnnl::stream s(engine());
    return s;
}
struct Prepared {
    dnnl::matmul prim;
    memory a, b, c;
};
std::map<std::string, Prepared> cache;  // by shape label

Prepared prepare(Product& p) {
    const Shape& s = p.s;
    const memory::dims a_strides = s.a_t ? memory::dims{1, s.m} : memory::dims{s.k, 1};
    const memory::dims b_strides = s.b_t ? memory::dims{1, s.k} : memory::dims{s.n, 1};
    memory::desc a_md({s.m, s.k}, memory::data_type::f32, a_strides);
    memory::desc b_md({s.k, s.n}, memory::data_type::f32, b_strides);
    memory::desc c_md({s.m, s.n}, memory::data_type::f32, memory::dims{s.n, 1});
    dnnl::primitive_attr attr;
    if (s.accumulate) {
        dnnl::post_ops ops;
        ops.append_sum(1.0f);
        attr.set_post_ops(ops);
    }
    dnnl::matmul::desc desc(a_md, b_md, c_md);
    dnnl::matmul::primitive_desc pd(desc, attr, engine());
    std::fprintf(stderr, "dnnl %s: %s\n", s.label, pd.impl_info_str());
    return {dnnl::matmul(pd), memory(a_md, engine(), p.a.data()), memory(b_md, engine(), p.b.data()),
            memory(c_md, engine(), p.c.data())};
}
}  // namespace

const char* library_name() { return "onednn-2.6"; }

void library_init(int threads) { omp_set_num_threads(threads); }

void multiply(Product& p, int) {
    auto it = cache.find(p.s.label);
    if (it == cache.end()) it = cache.emplace(p.s.label, prepare(p)).first;
    Prepared& m = it->second;
    m.prim.execute(stream(), {{DNNL_ARG_SRC, m.a}, {DNNL_ARG_WEIGHTS, m.b}, {DNNL_ARG_DST, m.c}});
    stream().wait();
}
