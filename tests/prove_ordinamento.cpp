/*
 * ordinamento_vettore e scambia su una tabella di casi, gli elementi oltre la
 * dimensione, che restano come sono, e vettori casuali confrontati con
 * std::sort.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ordinamento.h"

namespace {

using Valori = std::vector<std::int32_t>;

constexpr std::int32_t minimo = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t massimo = std::numeric_limits<std::int32_t>::max();

TEST(Scambia, ScambiaDueInteriDistinti)
{
	std::int32_t a = 7, b = -3;

	scambia(a, b);
	EXPECT_EQ(a, -3);
	EXPECT_EQ(b, 7);
}

TEST(Scambia, LasciaInvariatoLoStessoIntero)
{
	std::int32_t a = 42;

	scambia(a, a);
	EXPECT_EQ(a, 42);
}

struct Caso {
	std::string nome;
	Valori ingresso;
	Valori atteso;
};

void
PrintTo(const Caso &caso, std::ostream *uscita)
{
	*uscita << caso.nome;
}

class OrdinamentoVettore : public testing::TestWithParam<Caso> {};

/*
 * Il vettore sta sullo heap, lungo esattamente quanto i valori: sotto
 * AddressSanitizer un accesso oltre la fine ferma la prova.
 */
TEST_P(OrdinamentoVettore, OrdinaInPostoInOrdineCrescente)
{
	const Caso &caso = GetParam();
	const auto dimensione = static_cast<std::int32_t>(caso.ingresso.size());
	std::unique_ptr<std::int32_t[]> vettore(
	    new std::int32_t[caso.ingresso.size()]);

	std::copy(caso.ingresso.begin(), caso.ingresso.end(), vettore.get());
	ordinamento_vettore(vettore.get(), dimensione);
	EXPECT_EQ(
	    Valori(vettore.get(), vettore.get() + dimensione), caso.atteso);
}

/*
 * Una funzione e non una tabella statica: gtest la chiama dopo l'avvio,
 * e un'eccezione nel costruire i casi arriva alla prova, non prima di
 * main.
 */
std::vector<Caso>
casi()
{
	return {
		{ "UnSoloValore", { 9 }, { 9 } },
		{ "DueGiaInOrdine", { 1, 2 }, { 1, 2 } },
		{ "DueRovesciati", { 2, 1 }, { 1, 2 } },
		{ "DueUguali", { 4, 4 }, { 4, 4 } },
		{ "TreUnoDue", { 3, 1, 2 }, { 1, 2, 3 } },
		{ "DuplicatiENegativi", { 5, -2, 5 }, { -2, 5, 5 } },
		{ "TuttiUguali", { 6, 6, 6, 6, 6 }, { 6, 6, 6, 6, 6 } },
		{ "GiaInOrdine", { -3, -1, 0, 2, 8, 9 },
		    { -3, -1, 0, 2, 8, 9 } },
		{ "Decrescenti", { 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 },
		    { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 } },
		{ "MinimoInFondo", { 2, 3, 4, 5, 1 }, { 1, 2, 3, 4, 5 } },
		{ "EstremiDelTipo",
		    { massimo, 0, minimo, -1, massimo, minimo, 1 },
		    { minimo, minimo, -1, 0, 1, massimo, massimo } },
		{ "EstremiVicini", { massimo, minimo }, { minimo, massimo } },
		{ "MoltiDuplicati", { 3, 1, 3, 1, 2, 3, 1 },
		    { 1, 1, 1, 2, 3, 3, 3 } },
	};
}

std::string
nome_del_caso(const testing::TestParamInfo<Caso> &parametro)
{
	return parametro.param.nome;
}

INSTANTIATE_TEST_SUITE_P(
    Casi, OrdinamentoVettore, testing::ValuesIn(casi()), nome_del_caso);

/* Con meno di due elementi non si deve toccare nulla, neppure leggere. */
TEST(OrdinamentoVettoreCorto, NonLeggeNullaSotto2Elementi)
{
	for (std::int32_t dimensione : { 1, 0, -1, minimo })
		ordinamento_vettore(nullptr, dimensione);
}

TEST(OrdinamentoVettoreCorto, DimensioneNullaONegativaNonToccaIlVettore)
{
	for (std::int32_t dimensione : { 0, -1, -5 }) {
		Valori vettore = { 3, 2, 1 };
		ordinamento_vettore(vettore.data(), dimensione);
		EXPECT_EQ(vettore, (Valori{ 3, 2, 1 }))
		    << "dimensione " << dimensione;
	}
}

TEST(OrdinamentoVettoreParziale, NonToccaGliElementiOltreLaDimensione)
{
	Valori vettore = { 9, 4, 7, 1, -8, -9, 0 };

	ordinamento_vettore(vettore.data(), 4);
	EXPECT_EQ(vettore, (Valori{ 1, 4, 7, 9, -8, -9, 0 }));
}

TEST(OrdinamentoVettoreCasuale, ConcordaConStdSort)
{
	std::mt19937 generatore(20261215);
	std::uniform_int_distribution<std::int32_t> valore(minimo, massimo);
	std::uniform_int_distribution<std::int32_t> piccolo(-3, 3);
	std::uniform_int_distribution<std::int32_t> lunghezza(0, 40);

	for (int prova = 0; prova < 500; prova++) {
		Valori vettore(static_cast<std::size_t>(lunghezza(generatore)));
		/*
		 * Meta' delle prove con pochi valori distinti, per avere
		 * duplicati.
		 */
		for (std::int32_t &elemento : vettore)
			elemento = prova % 2 ? valore(generatore) :
					       piccolo(generatore);
		Valori atteso = vettore;
		std::sort(atteso.begin(), atteso.end());

		ordinamento_vettore(
		    vettore.data(), static_cast<std::int32_t>(vettore.size()));
		ASSERT_EQ(vettore, atteso) << "prova " << prova;
	}
}

}
