// The raw HTTP client of the server tests, built into this program too.
#include "../server/client.cpp"
