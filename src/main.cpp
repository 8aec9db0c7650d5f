#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "ordinamento.h"
#include "pausa.h"

namespace {

/*
 * Dopo il primo errore cout non scrive piu', quindi errno ne conserva il
 * motivo finche' una chiamata di sistema non fallisce di nuovo.
 */
void
ricorda_errore_scrittura(int &errore)
{
	if (errore == 0 && !std::cout)
		errore = errno != 0 ? errno : EIO;
}

/*
 * Un risultato che non e' stato scritto non e' un successo: chi ha avviato
 * il programma deve saperlo.
 */
int
stato_di_uscita(int errore_scrittura)
{
	if (errore_scrittura == 0)
		return 0;
	std::cerr << "ordina: impossibile scrivere sullo standard output: "
		  << std::strerror(errore_scrittura) << std::endl;
	return 1;
}

}

int
main()
{
	const std::int32_t capienza = 10;
	std::int32_t vettore[capienza] = {};
	std::int32_t dimensione;
	int errore_scrittura = 0;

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

	/*
	 * Leggere i numeri non tocca errno, la pausa si': il motivo di un
	 * errore nel dialogo si prende prima, quello della pausa dopo.
	 */
	ricorda_errore_scrittura(errore_scrittura);
	attendi_tasto();
	ricorda_errore_scrittura(errore_scrittura);
	return stato_di_uscita(errore_scrittura);
}
