// quorlib.dataset.cache: the chunk reader pool that the datasets of a
// collection share. The class lives beside the dataset, which reads through it.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(cache, m) {
  m.doc() = "ChunkReaderPool: loaded chunk models shared across datasets, within a byte budget.";
  py::object pool = py::module_::import("quorlib.dataset.dataset").attr("ChunkReaderPool");
  pool.attr("__module__") = "quorlib.dataset.cache";
  m.attr("ChunkReaderPool") = pool;
}
