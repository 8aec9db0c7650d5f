/*
 * La pausa finale su un terminale POSIX, dove il comando PAUSE non c'e':
 * lo stesso invito, poi un tasto letto senza eco e senza attendere il
 * ritorno a capo.  Il terminale torna sempre com'era, anche se un segnale
 * o il controllo dei lavori interrompono l'attesa.  Su Windows la fa
 * pausa_windows.cpp.
 */
#include "pausa.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <termios.h>
#include <unistd.h>

#include "scrittura.h"

namespace {

/* L'unico stato globale: serve ai gestori dei segnali. */
struct termios terminale_salvato;

/*
 * Senza ISIG anche Ctrl+C e Ctrl+Z sono tasti come gli altri, senza IXON
 * lo sono Ctrl+S e Ctrl+Q.
 */
struct termios
modo_pausa()
{
	struct termios pausa = terminale_salvato;

	pausa.c_lflag &=
	    static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
	pausa.c_iflag &= static_cast<tcflag_t>(~IXON);
	pausa.c_cc[VMIN] = 1;
	pausa.c_cc[VTIME] = 0;
	return pausa;
}

/*
 * Il terminale e' del gruppo in primo piano: dallo sfondo non lo si tocca.
 * Se non e' il terminale di controllo, non ha gruppi e si usa sempre.
 * TCSAFLUSH scarta quanto battuto e non ancora letto.
 */
void
imposta_terminale(const struct termios &impostazioni)
{
	const pid_t primo_piano = tcgetpgrp(STDIN_FILENO);

	if (primo_piano == -1 || primo_piano == getpgrp())
		tcsetattr(STDIN_FILENO, TCSAFLUSH, &impostazioni);
}

/* Mentre un gestore gira tutti i segnali aspettano: nessuno lo interrompe. */
void
imposta_azione(int segnale, void (*gestore)(int))
{
	struct sigaction azione = {};

	azione.sa_handler = gestore;
	sigfillset(&azione.sa_mask);
	sigaction(segnale, &azione, nullptr);
}

/*
 * I gestori fanno solo chiamate ammesse dentro un gestore di segnale, e
 * quelli che ritornano lasciano errno com'era.
 */
void
ripristina_e_termina(int segnale)
{
	imposta_terminale(terminale_salvato);
	imposta_azione(segnale, SIG_DFL);
	/* Resta in sospeso finche' il gestore non ritorna, poi termina. */
	static_cast<void>(raise(segnale));
}

void
ripristina_e_sospendi(int)
{
	const int errore = errno;
	sigset_t sospensione;

	imposta_terminale(terminale_salvato);
	imposta_azione(SIGTSTP, SIG_DFL);
	sigemptyset(&sospensione);
	sigaddset(&sospensione, SIGTSTP);
	sigprocmask(SIG_UNBLOCK, &sospensione, nullptr);
	static_cast<void>(raise(SIGTSTP));
	/* Fermi fino a SIGCONT, il cui gestore gira appena questo ritorna. */
	imposta_azione(SIGTSTP, ripristina_e_sospendi);
	errno = errore;
}

/*
 * Dopo uno stop, anche con SIGSTOP che non si puo' gestire, la shell puo'
 * aver rimesso le sue impostazioni: in primo piano si riprende la pausa.
 * Dallo sfondo la lettura ci fermera' di nuovo, e fg ci riportera' qui.
 */
void
riprendi_pausa(int)
{
	const int errore = errno;

	imposta_terminale(modo_pausa());
	errno = errore;
}

const struct {
	int segnale;
	void (*gestore)(int);
} gestioni[] = {
	{ SIGHUP, ripristina_e_termina },
	{ SIGINT, ripristina_e_termina },
	{ SIGQUIT, ripristina_e_termina },
	{ SIGPIPE, ripristina_e_termina },
	{ SIGALRM, ripristina_e_termina },
	{ SIGTERM, ripristina_e_termina },
	{ SIGUSR1, ripristina_e_termina },
	{ SIGUSR2, ripristina_e_termina },
	{ SIGTSTP, ripristina_e_sospendi },
	{ SIGCONT, riprendi_pausa },
};
const int numero_gestioni = sizeof(gestioni) / sizeof(gestioni[0]);

void
attendi_tasto_terminale()
{
	struct sigaction vecchie[numero_gestioni];

	for (int i = 0; i < numero_gestioni; i++) {
		sigaction(gestioni[i].segnale, nullptr, &vecchie[i]);
		/* Un segnale ignorato (nohup) deve restare ignorato. */
		if (vecchie[i].sa_handler != SIG_IGN)
			imposta_azione(
			    gestioni[i].segnale, gestioni[i].gestore);
	}

	imposta_terminale(modo_pausa());
	unsigned char tasto;
	while (read(STDIN_FILENO, &tasto, 1) < 0 && errno == EINTR)
		;

	/*
	 * Un segnale che arrivasse ora troverebbe il terminale a meta': resta
	 * in sospeso finche' tutto non e' com'era.  Il ripristino scarta anche
	 * il resto di un tasto che manda piu' byte (le frecce).
	 */
	sigset_t tutti, precedenti;
	sigfillset(&tutti);
	sigprocmask(SIG_BLOCK, &tutti, &precedenti);
	imposta_terminale(terminale_salvato);
	for (int i = 0; i < numero_gestioni; i++)
		sigaction(gestioni[i].segnale, &vecchie[i], nullptr);
	sigprocmask(SIG_SETMASK, &precedenti, nullptr);
}

}

void
attendi_tasto(int &errore_scrittura)
{
	scrivi(errore_scrittura, "Premere un tasto per continuare . . . ");
	if (isatty(STDIN_FILENO) &&
	    tcgetattr(STDIN_FILENO, &terminale_salvato) == 0) {
		attendi_tasto_terminale();
	} else {
		/*
		 * Da un file o da una pipe si prende al piu' un carattere, e
		 * alla fine dei dati si esce subito: uno script non resta mai
		 * appeso.  cin lavora sul buffer di stdin, quindi si legge da
		 * li'.
		 */
		static_cast<void>(std::getchar());
	}
	scrivi(errore_scrittura, '\n');
}
