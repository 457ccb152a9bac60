// What every model needs from the core: Base, the parameter and key-table
// declarations, and the fit that most models share.
#pragma once

#include "core/base.h"
#include "core/key_table.h"

namespace quorvex {

// The fit of a model whose set_tf takes exactly its parameters: store them,
// count the corpus, compute Base's idf, then weight.
template <class Model, class... Args>
void fit_model(Model &model, const Corpus &corpus, Args... args) {
    store_parameters(model, Model::parameters(), args...);
    model.fit_corpus(corpus);
    model.set_tf(args...);
}

}  // namespace quorvex
