#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "ordinamento.h"
#include "pausa.h"
#include "scrittura.h"

namespace {

const std::int32_t capienza = 10;

enum class esito { preso, in_parte, finito, non_intero, errore };

/*
 * Che cosa e' successo a ogni numero letto: prima la dimensione, poi i
 * valori.  Dopo il primo che non si e' potuto leggere non se ne legge
 * nessun altro.
 */
struct resoconto {
	struct {
		esito come;
		std::int32_t valore;
	} numeri[capienza + 1];
	std::int32_t letti = 0;
	int errore_lettura = 0;
};

/*
 * Gli spazi si saltano prima di leggere, cosi' un ingresso finito si
 * distingue da qualcosa che non e' un intero.  Un numero preso si ferma al
 * primo carattere che non ne fa parte, che e' gia' nel buffer: guardarlo
 * non fa mai attendere.  Dopo un errore cin resta fallito, e le letture
 * successive restituiscono 0 senza attendere.
 */
std::int32_t
leggi_numero(resoconto &r)
{
	if (!std::cin)
		return 0;

	auto &numero = r.numeri[r.letti++];
	errno = 0;
	std::cin >> std::ws;
	const bool finito = std::cin.eof();
	const bool preso = static_cast<bool>(std::cin >> numero.valore);
	/*
	 * Il motivo di un errore si prende subito dopo la lettura fallita,
	 * anche quando ha solo chiuso un numero, che resta preso: se era
	 * l'ultimo, nessun numero dopo di lui resta senza valore, ma l'errore
	 * c'e' stato lo stesso.
	 */
	if (std::ferror(stdin) && r.errore_lettura == 0)
		r.errore_lettura = errno != 0 ? errno : EIO;
	if (preso) {
		const bool in_parte =
		    !std::cin.eof() && !std::isspace(std::cin.peek());
		numero.come = in_parte ? esito::in_parte : esito::preso;
		return numero.valore;
	}
	/*
	 * Su un numero fuori intervallo cin scrive il limite, che non si
	 * usa.
	 */
	numero.valore = 0;
	if (r.errore_lettura != 0)
		numero.come = esito::errore;
	else
		numero.come = finito ? esito::finito : esito::non_intero;
	return 0;
}

/*
 * Un numero si nomina con la sua richiesta: le righe del risultato sono
 * numerate nell'ordine del vettore ordinato, non in quello di inserimento.
 */
void
scrivi_richiesta(std::int32_t indice)
{
	if (indice == 0)
		std::cerr << "\"inserisci la dimensione del vettore\"";
	else
		std::cerr << "\"inserisci elemento " << indice << "\"";
}

/* Dal primo numero non letto in poi, valgono tutti 0. */
void
scrivi_non_letti(std::int32_t indice, std::int32_t dimensione)
{
	std::cerr << ": vale 0";
	if (indice < dimensione) {
		std::cerr << ", come quelli fino a ";
		scrivi_richiesta(dimensione);
	}
	std::cerr << std::endl;
}

/*
 * Un risultato costruito su un ingresso cambiato non deve sembrare quello
 * chiesto.  Solo ASCII: la console di Windows non mostra l'UTF-8.
 */
void
scrivi_avvisi(const resoconto &r, std::int32_t dimensione)
{
	for (std::int32_t i = 0; i < r.letti; i++) {
		const auto &numero = r.numeri[i];

		switch (numero.come) {
		case esito::preso:
		case esito::errore:
			break;
		case esito::in_parte:
			std::cerr << "ordina: il numero di ";
			scrivi_richiesta(i);
			std::cerr << " e' stato preso solo in parte: vale "
				  << numero.valore << std::endl;
			break;
		case esito::finito:
			std::cerr
			    << "ordina: l'ingresso e' finito prima del numero di ";
			scrivi_richiesta(i);
			scrivi_non_letti(i, dimensione);
			break;
		case esito::non_intero:
			std::cerr << "ordina: il numero di ";
			scrivi_richiesta(i);
			std::cerr << " non e' un intero a 32 bit";
			scrivi_non_letti(i, dimensione);
			break;
		}
		if (i == 0 && numero.valore > capienza)
			std::cerr << "ordina: chiesti " << numero.valore
				  << " numeri, ma se ne leggono al massimo "
				  << capienza << std::endl;
	}
	/*
	 * Una riga sola, dopo gli avvisi, chiunque sia il numero dopo cui e'
	 * venuto l'errore: un numero che non si e' letto per l'errore vale 0
	 * senza un avviso suo.
	 */
	if (r.errore_lettura != 0)
		std::cerr << "ordina: impossibile leggere lo standard input: "
			  << std::strerror(r.errore_lettura) << std::endl;
}

/*
 * Un ingresso che non si e' potuto leggere o un risultato che non e' stato
 * scritto non sono un successo: chi ha avviato il programma deve saperlo.
 */
int
stato_di_uscita(const resoconto &r, int errore_scrittura)
{
	if (errore_scrittura != 0)
		std::cerr
		    << "ordina: impossibile scrivere sullo standard output: "
		    << std::strerror(errore_scrittura) << std::endl;
	return r.errore_lettura != 0 || errore_scrittura != 0 ? 1 : 0;
}

}

int
main()
{
	std::int32_t vettore[capienza] = {};
	resoconto r;
	int errore_scrittura = 0;

	scrivi(errore_scrittura, "inserisci la dimensione del vettore\n");
	std::int32_t dimensione = leggi_numero(r);
	if (dimensione > capienza)
		dimensione = capienza;

	for (std::int32_t p = 0; p < dimensione; p++) {
		scrivi(errore_scrittura, "inserisci elemento ", p + 1, "  ");
		vettore[p] = leggi_numero(r);
	}

	ordinamento_vettore(vettore, dimensione);

	scrivi(errore_scrittura, "Vettore ordinato\n");
	for (std::int32_t p = 0; p < dimensione; p++)
		scrivi(errore_scrittura, "Elemento ", p + 1, "  ", vettore[p],
		    '\n');

	scrivi_avvisi(r, dimensione);
	attendi_tasto(errore_scrittura);
	return stato_di_uscita(r, errore_scrittura);
}
