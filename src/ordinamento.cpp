#include "ordinamento.h"

void
scambia(std::int32_t &primo, std::int32_t &secondo)
{
	std::int32_t temporaneo = primo;

	primo = secondo;
	secondo = temporaneo;
}

/*
 * Ordinamento a bolle: ogni passata porta in fondo il massimo tra quelli
 * rimasti, quindi la successiva si ferma una coppia prima.  Una passata
 * senza scambi vuol dire che il vettore e' gia' ordinato.
 */
void
ordinamento_vettore(std::int32_t *vettore, std::int32_t dimensione)
{
	if (dimensione < 2)
		return;

	std::int32_t passata = 1;
	bool scambiato;
	do {
		scambiato = false;
		for (std::int32_t j = 0; j < dimensione - passata; j++) {
			/*
			 * Confronto diretto: una differenza traboccherebbe agli
			 * estremi.
			 */
			if (vettore[j] > vettore[j + 1]) {
				scambia(vettore[j], vettore[j + 1]);
				scambiato = true;
			}
		}
		passata++;
	} while (scambiato && passata <= dimensione - 1);
}
