// Keeps the library non-empty until the first kernels land.
namespace quillen::array {
int placeholder_symbol = 0;
}
