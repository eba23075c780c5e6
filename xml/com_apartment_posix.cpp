/*
 * On Linux no apartment is needed, so ok() is always true.
 */
#include "xml/com_apartment.h"

ComApartment::ComApartment() : ok_(true) {}

ComApartment::~ComApartment() = default;
