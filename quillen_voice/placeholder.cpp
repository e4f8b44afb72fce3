// Keeps the library non-empty until the service code lands.
namespace quillen::voice {
int service_placeholder_symbol = 0;
}
