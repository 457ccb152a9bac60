// What every model needs from the core: Base, the parameter and key-table
// declarations, and the fit that most models share.
#pragma once

#include <type_traits>

#include "core/base.h"
#include "core/key_table.h"

namespace quorvex {

// Runs a fit on a fresh object of the model's class and then moves its state
// into the model: a fit that fails part way (memory, or a corpus changed while
// it is read) leaves the model exactly as it was. A fit replaces every table
// anyway, so fitting a fresh object gives the same tables.
template <class Model, class Fit>
void fit_aside(Model &model, Fit fit) {
    static_assert(std::is_nothrow_move_assignable_v<Model>);
    Model fresh;
    fresh.counts = model.counts;  // a setting, not fitted state
    fit(fresh);
    model = std::move(fresh);
}

// The fit of a model whose set_tf takes exactly its parameters: store them,
// count the corpus, compute Base's idf, then weight.
template <class Model, class... Args>
void fit_model(Model &model, const Corpus &corpus, Args... args) {
    fit_aside(model, [&](Model &fresh) {
        store_parameters(fresh, Model::parameters(), args...);
        fresh.fit_corpus(corpus);
        fresh.set_tf(args...);
    });
}

}  // namespace quorvex
