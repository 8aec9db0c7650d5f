#include <cstdint>
#include <iostream>

#include "ordinamento.h"
#include "pausa.h"

int
main()
{
	const std::int32_t capienza = 10;
	std::int32_t vettore[capienza] = {};
	std::int32_t dimensione;

	std::cout << "inserisci la dimensione del vettore" << std::endl;
	/* Su un numero fuori intervallo cin scrive il limite: non va usato. */
	if (!(std::cin >> dimensione))
		dimensione = 0;
	if (dimensione > capienza)
		dimensione = capienza;

	for (std::int32_t p = 0; p < dimensione; p++) {
		std::cout << "inserisci elemento " << p + 1 << "  ";
		/* Se la lettura fallisce la posizione resta a 0. */
		std::int32_t valore;
		if (std::cin >> valore)
			vettore[p] = valore;
	}

	ordinamento_vettore(vettore, dimensione);

	std::cout << "Vettore ordinato" << std::endl;
	for (std::int32_t p = 0; p < dimensione; p++)
		std::cout << "Elemento " << p + 1 << "  " << vettore[p] << std::endl;

	attendi_tasto();
	return 0;
}
