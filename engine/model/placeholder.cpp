// Keeps the library non-empty until the first model code lands.
namespace quillen {
int engine_placeholder_symbol = 0;
}
