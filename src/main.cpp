#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "ordinamento.h"
#include "pausa.h"

namespace {

enum class lettura { riuscita, fine_ingresso, non_intero };

/* Che cosa dell'ingresso non e' stato preso come era scritto. */
struct resoconto {
	lettura dimensione = lettura::riuscita;
	std::int32_t richiesta = 0;
	/* Posizione, da 1, del primo elemento non letto; 0 se nessuno. */
	std::int32_t non_letto = 0;
	lettura elemento = lettura::riuscita;
	bool in_parte = false;
	/* Il numero letto per ultimo, se e' stato preso solo in parte. */
	std::int32_t ultimo_letto = 0;
};

/*
 * Gli spazi si saltano prima di leggere, cosi' un ingresso finito si
 * distingue da qualcosa che non e' un intero.  Su un numero fuori
 * intervallo cin scrive il limite, che non va usato.  Dopo un errore cin
 * resta fallito e ogni lettura successiva fallisce subito, senza attendere.
 */
lettura
leggi_intero(std::int32_t &valore)
{
	std::cin >> std::ws;
	const bool finito = std::cin.eof();
	std::int32_t letto;

	if (std::cin >> letto) {
		valore = letto;
		return lettura::riuscita;
	}
	return finito ? lettura::fine_ingresso : lettura::non_intero;
}

/*
 * Il numero si ferma al primo carattere che non ne fa parte, gia' nel
 * buffer: guardarlo non fa mai attendere.
 */
bool
letto_in_parte()
{
	const int seguente = std::cin.peek();

	return seguente != std::char_traits<char>::eof() && !std::isspace(seguente);
}

/*
 * Un risultato costruito su un ingresso cambiato non deve sembrare quello
 * chiesto.  Solo ASCII: la console di Windows non mostra l'UTF-8.
 */
void
scrivi_avvisi(const resoconto &r, std::int32_t capienza, std::int32_t dimensione)
{
	if (r.dimensione == lettura::fine_ingresso)
		std::cerr << "ordina: l'ingresso e' finito prima della dimensione "
			     "del vettore: vale 0" << std::endl;
	else if (r.dimensione == lettura::non_intero)
		std::cerr << "ordina: la dimensione del vettore non e' un intero a "
			     "32 bit: vale 0" << std::endl;
	if (r.richiesta > capienza)
		std::cerr << "ordina: chiesti " << r.richiesta
			  << " elementi, ma se ne leggono al massimo " << capienza
			  << std::endl;
	if (r.non_letto != 0) {
		std::cerr << "ordina: ";
		if (r.elemento == lettura::fine_ingresso)
			std::cerr << "l'ingresso e' finito prima dell'elemento "
				  << r.non_letto;
		else
			std::cerr << "l'elemento " << r.non_letto
				  << " non e' un intero a 32 bit";
		if (r.non_letto == dimensione)
			std::cerr << ": vale 0" << std::endl;
		else
			std::cerr << ": gli elementi da " << r.non_letto << " a "
				  << dimensione << " valgono 0" << std::endl;
	}
	if (r.in_parte) {
		if (dimensione <= 0)
			std::cerr << "ordina: la dimensione del vettore e' stata letta "
				     "solo in parte";
		else
			std::cerr << "ordina: l'elemento " << dimensione
				  << " e' stato letto solo in parte";
		std::cerr << ": vale " << r.ultimo_letto
			  << ", il resto non e' stato letto" << std::endl;
	}
}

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
	std::int32_t dimensione = 0;
	resoconto r;
	int errore_scrittura = 0;

	std::cout << "inserisci la dimensione del vettore" << std::endl;
	r.dimensione = leggi_intero(dimensione);
	r.richiesta = dimensione;
	if (dimensione > capienza)
		dimensione = capienza;

	for (std::int32_t p = 0; p < dimensione; p++) {
		std::cout << "inserisci elemento " << p + 1 << "  ";
		/* Se la lettura fallisce la posizione resta a 0. */
		const lettura esito = leggi_intero(vettore[p]);
		if (esito != lettura::riuscita && r.non_letto == 0) {
			r.non_letto = p + 1;
			r.elemento = esito;
		}
	}
	/* Prima di ordinare: l'ultimo letto e' ancora in fondo. */
	if (r.dimensione == lettura::riuscita && r.non_letto == 0) {
		r.in_parte = letto_in_parte();
		r.ultimo_letto = dimensione > 0 ? vettore[dimensione - 1] : dimensione;
	}

	ordinamento_vettore(vettore, dimensione);

	std::cout << "Vettore ordinato" << std::endl;
	for (std::int32_t p = 0; p < dimensione; p++)
		std::cout << "Elemento " << p + 1 << "  " << vettore[p] << std::endl;

	/*
	 * Leggere i numeri non tocca errno, gli avvisi e la pausa si': il
	 * motivo di un errore nel dialogo si prende prima, quello della pausa
	 * dopo.
	 */
	ricorda_errore_scrittura(errore_scrittura);
	scrivi_avvisi(r, capienza, dimensione);
	attendi_tasto();
	ricorda_errore_scrittura(errore_scrittura);
	return stato_di_uscita(errore_scrittura);
}
