/*
 * Sorts integers ascending in place, swapping neighbours through scambia.
 */
#ifndef ORDINAMENTO_H
#define ORDINAMENTO_H

#include <cstdint>

void scambia(std::int32_t &primo, std::int32_t &secondo);
/* With dimensione below 2, vettore may be null. */
void ordinamento_vettore(std::int32_t *vettore, std::int32_t dimensione);

#endif
