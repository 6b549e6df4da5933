/*
 * Compares stft, welch_psd and spectrogram_psd with reference tables stored in this file, then
 * checks their axes, segment counts, normalisation, one-sample segments, row independence across
 * blocks, empty input and the errors for bad segmentation. The parameterised test rebuilds each
 * reference input with test_signal and runs all three estimators on it. expect_rows_match then
 * compares only the rows the reference kept, with a tolerance scaled both to each value and to the
 * largest one. The remaining tests need no table: they derive their expected numbers from the
 * input itself, such as a constant row or segments of one sample.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "base/array3d.hpp"
#include "dsp/stft_psd.hpp"

using namespace korvane;

namespace {

// The inputs of make_stft_psd_reference.py, rebuilt from the same formula.
array2d<float> test_signal(std::size_t rows, std::size_t n) {
  // Each row is a sine whose frequency grows by 0.07 rad per sample with every row and whose phase
  // shifts by 0.3 per row. A cosine at 0.9 rad per sample is shared by all rows, and an offset of
  // 0.01 per row is added, so no two rows are equal.
  array2d<float> x(rows, n);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < n; ++i) {
      const auto rd = static_cast<double>(r);
      const auto id = static_cast<double>(i);
      // The value is computed in double and rounded once to float, so the input matches the
      // float32 input the tables were made from.
      x(r, i) = static_cast<float>(std::sin(0.07 * (rd + 1) * id + 0.3 * rd) + 0.25 * std::cos(0.9 * id) + 0.01 * rd);
    }
  return x;
}

// SciPy 1.16 (welch, stft with boundary=None and padded=False, spectrogram
// with mode='psd'; window 'hann', detrend=False) on float32 input, written
// out by tests/cpp/make_stft_psd_reference.py. Each vector holds the listed
// rows one after another.
// even: 3 rows x 20 samples, nperseg 8, noverlap 4, fs 1000.0; rows [0, 1, 2]
const std::vector<float> even_welch = {
    0.00221173931f, 0.00124341471f, 6.26417459e-05f, 2.12838017e-07f, 4.04589384e-09f, 0.00346910325f,
    0.00200603856f, 7.07096551e-05f, 2.35279742e-07f, 7.3072326e-09f, 0.00255079893f, 0.00175062136f,
    7.7569086e-05f, 5.5899244e-07f, 1.34287976e-08f};
// Layout per kept row: n_freq = 5 frequency rows of n_seg = 4 segments, so 20 values per row and
// 60 for rows 0 to 2. The welch table holds 5 values per row.
const std::vector<complex64> even_stft = {
    {0.186999172f, 0.0f}, {0.588139653f, 0.0f}, {0.721787214f, 0.0f},
    {0.870029271f, 0.0f}, {-0.0296911038f, 0.119719408f}, {-0.339475662f, -0.0430163518f},
    {-0.349085033f, 0.167679951f}, {-0.418945134f, -0.0920876265f}, {-0.0681055188f, -0.047540009f},
    {0.0479599088f, 0.0477646887f}, {-0.0130837262f, -0.0840442628f}, {-0.0177263767f, 0.0667965561f},
    {0.00360808149f, -0.00120335817f}, {-0.00216135383f, -0.00551671535f}, {0.00105471909f, 0.00169973075f},
    {0.00137208402f, -0.0049354285f}, {0.00137791038f, 0.0f}, {-0.000785440207f, 0.0f},
    {0.000440865755f, 0.0f}, {0.00056964159f, 0.0f}, {0.664529681f, 0.0f},
    {1.03826857f, 0.0f}, {0.889777899f, 0.0f}, {0.539000273f, 0.0f},
    {-0.276497126f, 0.141859591f}, {-0.574526668f, -0.0797246993f}, {-0.441605389f, 0.0704583377f},
    {-0.257390141f, -0.230268121f}, {-0.0614030212f, -0.0528970957f}, {0.0562862605f, 0.0556615293f},
    {-0.00597283244f, -0.0624932498f}, {-0.0144177973f, 0.0976339355f}, {0.00467063487f, -0.00216124952f},
    {-0.000843137503f, -0.00386857986f}, {0.0021776408f, 0.00602607429f}, {0.00188921392f, 0.00120099634f},
    {0.00192928314f, 0.0f}, {-0.000101566315f, 0.0f}, {0.00102320313f, 0.0f},
    {0.000837236643f, 0.0f}, {0.878736496f, 0.0f}, {0.804271698f, 0.0f},
    {0.0215575472f, 0.0f}, {-0.702569425f, 0.0f}, {-0.40041402f, 0.0810126886f},
    {-0.465623111f, -0.226820618f}, {0.00266626547f, -0.0722042844f}, {0.38890934f, -0.254686117f},
    {-0.0472393036f, -0.039499104f}, {0.0631494075f, 0.089966327f}, {-0.0144360056f, -0.0284927245f},
    {-0.0357905477f, 0.104468629f}, {0.00677964091f, 0.000553451478f}, {0.00013884902f, 0.00256615132f},
    {0.000829485012f, 0.0122181121f}, {-0.00140300393f, 0.00219298899f}, {0.00301086903f, 0.0f},
    {0.00039806962f, 0.0f}, {0.000322963111f, 0.0f}, {-0.000862181187f, 0.0f}};
// Real densities laid out like even_stft: 20 per row, three rows.
const std::vector<float> even_spectrogram = {
    0.000186499674f, 0.00184484397f, 0.00277854269f, 0.00403707149f, 0.000162285854f, 0.00124900404f,
    0.00159975386f, 0.00196261494f, 7.35830836e-05f, 4.88705991e-05f, 7.71693012e-05f, 5.09440433e-05f,
    1.54307443e-07f, 3.74459688e-07f, 4.26828493e-08f, 2.79904725e-07f, 1.01260644e-08f, 3.29022054e-09f,
    1.03660058e-09f, 1.73062153e-09f, 0.00235519838f, 0.00574934203f, 0.00422242517f, 0.00154944684f,
    0.00103013124f, 0.00358866062f, 0.00213311659f, 0.00127224636f, 7.00632954e-05f, 6.68410576e-05f,
    4.20381984e-05f, 0.000103896091f, 2.82515515e-07f, 1.67219099e-07f, 4.37927355e-07f, 5.34562261e-08f,
    1.98513774e-08f, 5.5017154e-11f, 5.58370505e-09f, 3.73848108e-09f, 0.00411828142f, 0.00344988238f,
    2.47854837e-06f, 0.00263255346f, 0.00178020727f, 0.00286135962f, 5.56860505e-05f, 0.00230523176f,
    4.04451312e-05f, 0.000128872402f, 1.08824916e-05f, 0.000130076354f, 4.93544974e-07f, 7.0447058e-08f,
    1.59968329e-06f, 7.22946183e-08f, 4.83484364e-08f, 8.45116921e-10f, 5.56294233e-10f, 3.96456734e-09f};

// odd: 2 rows x 24 samples, nperseg 7, noverlap 5, fs 2500000.0; rows [0, 1]
const std::vector<float> odd_welch = {
    9.52432515e-07f, 5.32474473e-07f, 1.52579176e-08f, 7.22394106e-12f, 1.09340681e-06f, 6.25453708e-07f,
    1.52696664e-08f, 2.73930375e-11f};
// nperseg 7 gives 4 bins and step 2 gives (24 - 7) / 2 + 1 = 9 segments, so there are 36 values
// per row and 72 for two rows. Sample 23 falls in no segment.
const std::vector<complex64> odd_stft = {
    {0.11711859f, 0.0f}, {0.403398782f, 0.0f}, {0.610434651f, 0.0f},
    {0.534829974f, 0.0f}, {0.643115699f, 0.0f}, {0.921196163f, 0.0f},
    {0.904020965f, 0.0f}, {0.812750876f, 0.0f}, {1.0084374f, 0.0f},
    {0.00359188532f, 0.0578820892f}, {-0.217301026f, 0.175830796f}, {-0.362333149f, -0.00558833219f},
    {-0.228601053f, -0.049867712f}, {-0.285454214f, 0.140488699f}, {-0.519760251f, 0.0848895237f},
    {-0.465663552f, -0.0955166146f}, {-0.345845938f, 0.025110716f}, {-0.523216128f, 0.132451072f},
    {-0.0622993484f, -0.0126378154f}, {0.0154829612f, -0.0725499317f}, {0.0569933951f, 0.017435424f},
    {-0.0390727669f, 0.0383263044f}, {-0.0363968238f, -0.0587688275f}, {0.0589312799f, -0.0326880887f},
    {0.0133507922f, 0.0558191799f}, {-0.0609254614f, -0.00686783344f}, {0.0186666753f, -0.063000448f},
    {0.000148166626f, -0.00190666737f}, {0.00011868561f, -0.00177808304f}, {0.000122461992f, -0.00172128412f},
    {0.000258816115f, -0.00158145372f}, {0.000293203746f, -0.00132651406f}, {0.000230891354f, -0.0011332077f},
    {0.000302297703f, -0.000962070015f}, {0.000395953626f, -0.000664385268f}, {0.000330805749f, -0.000358296267f},
    {0.584832549f, 0.0f}, {0.902885497f, 0.0f}, {1.08175051f, 0.0f},
    {0.912926495f, 0.0f}, {0.863474727f, 0.0f}, {0.925557375f, 0.0f},
    {0.645738721f, 0.0f}, {0.261349112f, 0.0f}, {0.152988106f, 0.0f},
    {-0.236058936f, 0.0829153657f}, {-0.47402823f, 0.177381918f}, {-0.605571806f, -0.0308065303f},
    {-0.425170779f, -0.102847315f}, {-0.402429283f, 0.0611857101f}, {-0.527386725f, -0.0169279147f},
    {-0.340088338f, -0.213919327f}, {-0.0714373365f, -0.102250047f}, {-0.0942862928f, 0.00489419838f},
    {-0.0574051291f, -0.0183564834f}, {0.0213829093f, -0.0731425583f}, {0.0633980483f, 0.0226897579f},
    {-0.0327174291f, 0.0496482477f}, {-0.0306539852f, -0.041688174f}, {0.0635348335f, -0.0106745651f},
    {0.0163671281f, 0.0814775005f}, {-0.0598288365f, 0.0207765773f}, {0.0176543463f, -0.0352763124f},
    {0.00104777294f, -0.00273559336f}, {0.00120260031f, -0.00182253961f}, {0.00129852968f, -0.000871608267f},
    {0.00142500224f, 0.000195439367f}, {0.00134592387f, 0.00132941129f}, {0.00107324112f, 0.00227429112f},
    {0.00085188658f, 0.00299876067f}, {0.000591622898f, 0.00359482621f}, {0.000137899595f, 0.00390639855f}};
// Laid out like odd_stft: 36 densities per row.
const std::vector<float> odd_spectrogram = {
    2.56046295e-08f, 3.03763784e-07f, 6.95576887e-07f, 5.33947173e-07f, 7.72049304e-07f, 1.58405783e-06f,
    1.52554071e-06f, 1.23305301e-06f, 1.89829927e-06f, 1.25560895e-08f, 2.91708517e-07f, 4.90248397e-07f,
    2.04382204e-07f, 3.77892462e-07f, 1.03546597e-06f, 8.43606301e-07f, 4.48895946e-07f, 1.08751419e-06f,
    1.50861155e-08f, 2.05453361e-08f, 1.3261702e-08f, 1.11835234e-08f, 1.78397492e-08f, 1.69545871e-08f,
    1.22976926e-08f, 1.40338976e-08f, 1.61186744e-08f, 1.36540475e-11f, 1.18558193e-11f, 1.1117181e-11f,
    9.58713317e-12f, 6.89027004e-12f, 4.99322372e-12f, 3.7966609e-12f, 2.23323183e-12f, 8.87819115e-13f,
    6.3845448e-07f, 1.52171106e-06f, 2.18434411e-06f, 1.55574492e-06f, 1.39176541e-06f, 1.59909212e-06f,
    7.7835989e-07f, 1.27499604e-07f, 4.36900081e-08f, 2.33702139e-07f, 9.56357212e-07f, 1.37262077e-06f,
    7.14365058e-07f, 6.18587308e-07f, 1.03944717e-06f, 6.02640569e-07f, 5.80845736e-08f, 3.3278404e-08f,
    1.3560622e-08f, 2.16797034e-08f, 1.69274497e-08f, 1.31987488e-08f, 9.99626515e-09f, 1.54956545e-08f,
    2.57841428e-08f, 1.4974983e-08f, 5.80941872e-09f, 3.20368523e-11f, 1.78001537e-11f, 9.13128687e-12f,
    7.72362469e-12f, 1.33610241e-11f, 2.36105233e-11f, 3.62815646e-11f, 4.95517655e-11f, 5.70414826e-11f};

// blocks: 259 rows x 48 samples, nperseg 16, noverlap 8, fs 1.0; rows [0, 255, 256, 258]
const std::vector<float> blocks_welch = {
    5.79115152f, 2.86443305f, 0.222912505f, 0.185277715f, 0.00148148788f, 3.67185748e-05f,
    4.20552897e-06f, 1.0753696e-06f, 3.04765393e-07f, 69.5704956f, 33.9994507f, 5.61320877f,
    3.83552957f, 0.0709322914f, 0.00217362796f, 0.000262179557f, 5.41908666e-05f, 1.20960385e-05f,
    70.3133621f, 32.6841545f, 6.93391752f, 3.12962294f, 0.0174177382f, 0.000739198702f,
    9.90002154e-05f, 2.15937398e-05f, 4.95222912e-06f, 70.4724426f, 31.5881844f, 5.4209013f,
    0.923999071f, 0.00426651631f, 0.000249793724f, 3.66336062e-05f, 6.28473572e-06f, 6.74343596e-07f};
// nperseg 16 gives 9 bins and step 8 gives (48 - 16) / 8 + 1 = 5 segments, so there are 45 values
// for each of the four kept rows.
const std::vector<complex64> blocks_stft = {
    {0.516458631f, 0.0f}, {0.883488655f, 0.0f}, {0.979819298f, 0.0f},
    {0.773969471f, 0.0f}, {0.329007894f, 0.0f}, {-0.289261997f, 0.0836304426f},
    {-0.441746086f, 0.0231672078f}, {-0.46393767f, -0.0279560238f}, {-0.360969305f, -0.0640572459f},
    {-0.163230717f, -0.0891206563f}, {0.0768394917f, 0.0684927851f}, {-0.0219385196f, 0.101394236f},
    {-0.0993806869f, 0.0485574603f}, {-0.0943934545f, -0.0407341942f}, {-0.0118506625f, -0.0891250521f},
    {-0.053805057f, -0.0769163668f}, {0.0245398879f, -0.0893173888f}, {0.0842583627f, -0.0332487747f},
    {0.0786351934f, 0.049236849f}, {0.0119362306f, 0.0952804387f}, {0.00601556897f, 0.00537364185f},
    {-0.00211647153f, 0.00818823278f}, {-0.00841794908f, 0.00401183963f}, {-0.00793488324f, -0.00316263735f},
    {-0.00108590722f, -0.0070380345f}, {0.00117929652f, 0.000376924872f}, {-0.000320419669f, 0.00123452395f},
    {-0.00149919093f, 0.000853739679f}, {-0.00142643601f, -0.000127911568f}, {-0.000175414607f, -0.000622924417f},
    {0.00045067817f, -3.94247472e-05f}, {-9.86438245e-05f, 0.000336464494f}, {-0.000534906983f, 0.000314339995f},
    {-0.000512637198f, 7.96224922e-05f}, {-5.76083548e-05f, -2.5998801e-05f}, {0.000250756741f, -4.99151647e-05f},
    {-4.64618206e-05f, 0.000102058053f}, {-0.000284135342f, 0.000117152929f}, {-0.000273689628f, 5.47170639e-05f},
    {-2.8707087e-05f, 3.05064023e-05f}, {0.000203937292f, 0.0f}, {-3.51965427e-05f, 0.0f},
    {-0.000226974487f, 0.0f}, {-0.00021904707f, 0.0f}, {-2.23219395e-05f, 0.0f},
    {2.54743743f, 0.0f}, {2.57654524f, 0.0f}, {2.57477283f, 0.0f},
    {2.54597044f, 0.0f}, {2.52422762f, 0.0f}, {-1.29130459f, -0.146406174f},
    {-1.14707029f, -0.0767109394f}, {-1.15098882f, 0.0702531561f}, {-1.28828716f, 0.128183886f},
    {-1.39662492f, 0.040949367f}, {0.0482308343f, 0.55338943f}, {-0.456671774f, 0.279188693f},
    {-0.431023777f, -0.280465662f}, {0.0628946498f, -0.488293171f}, {0.440666735f, -0.139709309f},
    {-0.0347612575f, -0.452953666f}, {0.382171512f, -0.22314392f}, {0.354158163f, 0.237012684f},
    {-0.0613196865f, 0.401559353f}, {-0.372428745f, 0.106828623f}, {0.0030734539f, 0.0615110397f},
    {-0.0519878864f, 0.0286740661f}, {-0.0462418795f, -0.0344439745f}, {0.0109080076f, -0.0551036596f},
    {0.0517414212f, -0.0122267008f}, {0.000623114407f, 0.0108853281f}, {-0.00899128616f, 0.0051728934f},
    {-0.00810454786f, -0.00595879555f}, {0.0017446056f, -0.00971676409f}, {0.00888904929f, -0.00230174512f},
    {0.000236446038f, 0.00364229083f}, {-0.00325755775f, 0.0017413348f}, {-0.00294880569f, -0.00197936594f},
    {0.000615410507f, -0.00324772298f}, {0.00321345031f, -0.000784769654f}, {0.000130474567f, 0.00129085034f},
    {-0.00175821781f, 0.00061866641f}, {-0.00159496069f, -0.000699318945f}, {0.000327765942f, -0.00115036964f},
    {0.00173246861f, -0.000280342996f}, {0.000105857849f, 0.0f}, {-0.0014141798f, 0.0f},
    {-0.00128388405f, 0.0f}, {0.000262379646f, 0.0f}, {0.00139319897f, 0.0f},
    {2.54058576f, 0.0f}, {2.55710793f, 0.0f}, {2.57387638f, 0.0f},
    {2.58326387f, 0.0f}, {2.58223152f, 0.0f}, {-1.43595076f, -0.151196614f},
    {-1.30957127f, -0.208300591f}, {-1.17738867f, -0.179045141f}, {-1.09558487f, -0.0826100558f},
    {-1.09113169f, 0.0341741964f}, {0.424208462f, 0.432474375f}, {0.0734722465f, 0.59315443f},
    {-0.288850665f, 0.500512958f}, {-0.504339457f, 0.216837704f}, {-0.502445161f, -0.114646554f},
    {-0.286941558f, -0.291916519f}, {-0.0453392118f, -0.398937285f}, {0.201473147f, -0.331560433f},
    {0.342834949f, -0.135844663f}, {0.332789451f, 0.0865206867f}, {0.0211598873f, 0.0227921009f},
    {0.00205743313f, 0.0307141542f}, {-0.0166540742f, 0.0239907503f}, {-0.0257808566f, 0.00743025541f},
    {-0.0224541426f, -0.00951361656f}, {0.00430706143f, 0.00470778346f}, {0.000482425094f, 0.00636669993f},
    {-0.00330094248f, 0.00505374372f}, {-0.0052229315f, 0.00169952214f}, {-0.00467380881f, -0.00182200968f},
    {0.00164413452f, 0.0016541034f}, {0.000191882253f, 0.00223943591f}, {-0.00124925375f, 0.00178660452f},
    {-0.00199070573f, 0.000615470111f}, {-0.00179666281f, -0.000624235719f}, {0.00091034174f, 0.000598534942f},
    {0.00010830164f, 0.000810712576f}, {-0.000688791275f, 0.00064817816f}, {-0.00110143423f, 0.000225529075f},
    {-0.000998198986f, -0.000223435462f}, {0.000738859177f, 0.0f}, {8.85725021e-05f, 0.0f},
    {-0.000558018684f, 0.0f}, {-0.000893592834f, 0.0f}, {-0.000810980797f, 0.0f},
    {2.59736443f, 0.0f}, {2.58487177f, 0.0f}, {2.57019758f, 0.0f},
    {2.55511951f, 0.0f}, {2.54392266f, 0.0f}, {-1.49055684f, 0.230944306f},
    {-1.30689216f, 0.281357348f}, {-1.12363982f, 0.273094356f}, {-1.00324798f, 0.197744638f},
    {-0.977211833f, 0.0596418604f}, {0.355085015f, -0.306163102f}, {0.01184195f, -0.373076111f},
    {-0.318924248f, -0.397554517f}, {-0.507413507f, -0.33743453f}, {-0.506118298f, -0.15533179f},
    {-0.162618518f, 0.0839107186f}, {0.007095851f, 0.102313362f}, {0.162955672f, 0.137127757f},
    {0.232186601f, 0.15219751f}, {0.198751777f, 0.103065848f}, {0.000267982483f, 0.0161494613f},
    {-0.00330752134f, 0.0196610689f}, {-0.00471699238f, 0.0130298138f}, {-0.000331521034f, 0.000966191292f},
    {0.0083693862f, -0.00885850191f}, {-0.000411085784f, 0.00387011468f}, {-0.000692166388f, 0.00471208245f},
    {-0.000546514988f, 0.00335346907f}, {0.000597938895f, 0.000721186399f}, {0.00237631053f, -0.00162681937f},
    {-0.00023265183f, 0.00144985318f}, {-0.0002694102f, 0.00176537037f}, {-0.000144138932f, 0.0012858212f},
    {0.000336498022f, 0.000332728028f}, {0.00102195144f, -0.000546097755f}, {-0.000151515007f, 0.000540487468f},
    {-0.000150918961f, 0.000658094883f}, {-6.07967377e-05f, 0.00048404932f}, {0.000218629837f, 0.000133961439f},
    {0.00060069561f, -0.000193484128f}, {-0.00012922287f, 0.0f}, {-0.000122904778f, 0.0f},
    {-4.38690186e-05f, 0.0f}, {0.000186800957f, 0.0f}, {0.000497579575f, 0.0f}};
// Laid out like blocks_stft: 45 densities per kept row.
const std::vector<float> blocks_spectrogram = {
    2.84511471f, 8.32589054f, 10.24049f, 6.38964033f, 1.15462613f, 1.93421984f,
    4.17442846f, 4.60842037f, 2.86724639f, 0.737850845f, 0.226038814f, 0.229591236f,
    0.260999441f, 0.225480527f, 0.172452539f, 0.187970385f, 0.183035776f, 0.175038993f,
    0.18363224f, 0.196711168f, 0.00138801278f, 0.00152590103f, 0.00185507676f, 0.00155657926f,
    0.00108188007f, 3.27000052e-05f, 3.47033201e-05f, 6.34974931e-05f, 4.37563976e-05f, 8.93450942e-06f,
    4.36618939e-06f, 2.62269782e-06f, 8.21194953e-06f, 5.74158184e-06f, 8.52194191e-08f, 1.39456995e-06f,
    2.68256997e-07f, 2.01509783e-06f, 1.66186601e-06f, 3.74344005e-08f, 4.43631137e-07f, 1.32138309e-08f,
    5.49519143e-07f, 5.11803933e-07f, 5.31486943e-09f, 69.2206726f, 70.8115845f, 70.7141876f,
    69.1409683f, 67.9650726f, 36.0299149f, 28.195303f, 28.3671627f, 35.7571182f,
    41.647747f, 6.58274364f, 6.11190319f, 5.64143944f, 5.17090034f, 4.55905867f,
    4.40267467f, 4.17809677f, 3.87419772f, 3.52021384f, 3.20246458f, 0.0809184909f,
    0.0751987696f, 0.0709269121f, 0.0673151612f, 0.0603022277f, 0.00253607775f, 0.00229551038f,
    0.00215874007f, 0.00207912875f, 0.00179868226f, 0.000284206704f, 0.000291070493f, 0.000269084703f,
    0.000233097278f, 0.000233432031f, 3.59107871e-05f, 7.41136682e-05f, 6.47028646e-05f, 3.05233261e-05f,
    6.57075143e-05f, 1.19529432e-07f, 2.13323146e-05f, 1.7582488e-05f, 7.34326193e-07f, 2.07040357e-05f,
    68.8488159f, 69.7472076f, 70.6649628f, 71.1813583f, 71.1244812f, 44.4760551f,
    37.5118103f, 30.2570934f, 25.752121f, 25.4237061f, 7.82905388f, 7.62091446f,
    7.12422276f, 6.42937374f, 5.66602612f, 3.57441521f, 3.43907428f, 3.21117353f,
    2.90111113f, 2.52233934f, 0.0206340421f, 0.0202153027f, 0.0181955062f, 0.0153570399f,
    0.0126868784f, 0.000868565403f, 0.000869708834f, 0.000777312962f, 0.000643571024f, 0.000536836451f,
    0.000116037052f, 0.000107773696f, 0.000101388607f, 9.26232024e-05f, 7.71769119e-05f, 2.53219459e-05f,
    1.42716617e-05f, 1.90841256e-05f, 2.69657758e-05f, 2.23215939e-05f, 5.82307075e-06f, 8.36809448e-08f,
    3.32143827e-06f, 8.51742061e-06f, 7.01535828e-06f, 71.960556f, 71.2699966f, 70.4631042f,
    69.6387787f, 69.0297852f, 48.5353622f, 38.1254196f, 28.5258026f, 22.3063354f,
    20.4480038f, 4.68951941f, 2.97228861f, 5.54159546f, 7.92171812f, 5.97938538f,
    0.714363575f, 0.224391997f, 0.967649579f, 1.64426029f, 1.06932998f, 0.00556537462f,
    0.0084799435f, 0.00409655645f, 2.22598792e-05f, 0.00316841993f, 0.000323131302f, 0.000483900076f,
    0.00024628127f, 1.87230034e-05f, 0.000176925721f, 4.59989606e-05f, 6.80344383e-05f, 3.57143945e-05f,
    4.77736285e-06f, 2.86422928e-05f, 6.72178203e-06f, 9.72512862e-06f, 5.0773333e-06f, 1.40255304e-06f,
    8.49645494e-06f, 1.78117872e-07f, 1.61126238e-07f, 2.05279029e-08f, 3.72209058e-07f, 2.64091136e-06f};

// One reference run: the signal's shape and segmentation, the rows the tables hold, and pointers
// to the three flat tables. The tables are namespace-scope constants, so the pointers stay valid
// for every test.
struct reference_case {
  const char* name;
  std::size_t rows, n, nperseg, noverlap;
  double fs;
  std::vector<std::size_t> kept_rows;
  const std::vector<float>* welch;
  const std::vector<complex64>* stft;
  const std::vector<float>* spectrogram;
};

// Float32 accuracy: a few ulps of each value plus a few ulps of the largest
// value, since the small bins come from cancellation in the transform.
template <class T>
void expect_rows_match(const T* got, std::size_t row_size, const reference_case& c, const std::vector<T>& want) {
  // The table must hold exactly the kept rows, or the reads below would run past want.
  ASSERT_EQ(want.size(), c.kept_rows.size() * row_size);
  double largest = 0.0;
  // For complex values std::abs gives the magnitude, so the scale covers real and imaginary parts
  // together.
  for (const T& v : want) largest = std::max(largest, static_cast<double>(std::abs(v)));
  for (std::size_t q = 0; q < c.kept_rows.size(); ++q)
    for (std::size_t e = 0; e < row_size; ++e) {
      // got is indexed by the row's position in the full result, and want by its position q in the
      // kept list.
      const T ours = got[c.kept_rows[q] * row_size + e];
      const T theirs = want[q * row_size + e];
      // Example from even_welch: largest is about 0.00347, so a bin of 4e-9 gets 4e-14 + 3.47e-9,
      // about 3.5e-9. The absolute part dominates for the small bins that come from cancellation.
      const double tolerance = 1e-5 * std::abs(theirs) + 1e-6 * largest;
      EXPECT_LE(std::abs(ours - theirs), tolerance)
          << c.name << " row " << c.kept_rows[q] << " element " << e << ": " << ours << " vs " << theirs;
    }
}

// Lets gtest print a parameter by its name in failure messages instead of dumping its bytes.
void PrintTo(const reference_case& c, std::ostream* os) { *os << c.name; }

class SpectralAgainstReference : public testing::TestWithParam<reference_case> {};

TEST_P(SpectralAgainstReference, WelchStftAndSpectrogramMatch) {
  const reference_case& c = GetParam();
  const array2d<float> x = test_signal(c.rows, c.n);
  // One-sided bins: 8 samples give 5 bins and 7 samples give 4, so the Nyquist bin exists only for
  // even lengths.
  const std::size_t n_freq = c.nperseg / 2 + 1;
  // Whole segments only: the step is nperseg - noverlap, and samples after the last full segment
  // are dropped, for example (24 - 7) / 2 + 1 = 9.
  const std::size_t n_seg = (c.n - c.nperseg) / (c.nperseg - c.noverlap) + 1;

  const welch_result p = welch_psd(x.view(), c.nperseg, c.noverlap, c.fs);
  // Shapes are asserted first, so a wrong shape stops the test before the flat comparison indexes
  // past the result.
  ASSERT_EQ(p.p.rows(), c.rows);
  ASSERT_EQ(p.p.cols(), n_freq);
  expect_rows_match(p.p.data(), n_freq, c, *c.welch);

  const stft_result z = stft(x.view(), c.nperseg, c.noverlap, c.fs);
  // The STFT is laid out as rows x bins x segments, which is why a kept row spans n_freq * n_seg
  // values.
  ASSERT_EQ(z.z.shape(), (std::array<std::size_t, 3>{c.rows, n_freq, n_seg}));
  expect_rows_match(z.z.data(), n_freq * n_seg, c, *c.stft);

  // The spectrogram uses the same layout as the STFT, holding real densities instead of complex
  // values.
  const spectrogram_result s = spectrogram_psd(x.view(), c.nperseg, c.noverlap, c.fs);
  ASSERT_EQ(s.s.shape(), (std::array<std::size_t, 3>{c.rows, n_freq, n_seg}));
  expect_rows_match(s.s.data(), n_freq * n_seg, c, *c.spectrogram);
}

// Even and odd segment lengths (the Nyquist bin is folded only for odd ones),
// unused trailing samples, and a matrix whose second 256-row block has fewer
// rows than the parallel threshold.
INSTANTIATE_TEST_SUITE_P(
    Scipy, SpectralAgainstReference,
    testing::Values(reference_case{"even", 3, 20, 8, 4, 1000.0, {0, 1, 2}, &even_welch, &even_stft, &even_spectrogram},
                    reference_case{"odd", 2, 24, 7, 5, 2.5e6, {0, 1}, &odd_welch, &odd_stft, &odd_spectrogram},
                    reference_case{"blocks", 259, 48, 16, 8, 1.0, {0, 255, 256, 258}, &blocks_welch, &blocks_stft,
                                   &blocks_spectrogram}),
    [](const testing::TestParamInfo<reference_case>& info) { return std::string(info.param.name); });

}  // namespace

TEST(Spectral, AxesFollowTheSegmentCentres) {
  const array2d<float> x = test_signal(2, 20);
  const stft_result z = stft(x.view(), 8, 4, 1000.0);
  // Bin k lies at k * fs / nperseg: 1000 / 8 = 125 Hz apart, from 0 to the Nyquist frequency of
  // 500.
  EXPECT_EQ(z.freqs, (std::vector<float>{0.0f, 125.0f, 250.0f, 375.0f, 500.0f}));
  // Each time is (start + nperseg / 2) / fs: segments start at 0, 4, 8 and 12, giving 4 / 1000 =
  // 0.004 and so on.
  EXPECT_EQ(z.times, (std::vector<float>{0.004f, 0.008f, 0.012f, 0.016f}));
  // The spectrogram's times and Welch's frequencies must match the STFT's axes exactly.
  EXPECT_EQ(spectrogram_psd(x.view(), 8, 4, 1000.0).times, z.times);
  EXPECT_EQ(welch_psd(x.view(), 8, 4, 1000.0).freqs, z.freqs);
  // The centre of an odd segment lies between two samples.
  EXPECT_EQ(stft(x.view(), 5, 0, 1.0).times, (std::vector<float>{2.5f, 7.5f, 12.5f, 17.5f}));
}

TEST(Spectral, SegmentCountAtTheLimits) {
  const array2d<float> x = test_signal(1, 12);
  // nperseg equal to the signal length gives exactly one segment with 12 / 2 + 1 = 7 bins.
  const stft_result whole = stft(x.view(), 12, 0, 1.0);
  EXPECT_EQ(whole.z.shape(), (std::array<std::size_t, 3>{1, 7, 1}));
  // The overlap one below nperseg gives step 1, so there are (12 - 4) + 1 = 9 segments of 3 bins
  // each.
  const spectrogram_result densest = spectrogram_psd(x.view(), 4, 3, 1.0);
  EXPECT_EQ(densest.s.shape(), (std::array<std::size_t, 3>{1, 3, 9}));
}

TEST(Spectral, StftOfAConstantRowIsNormalisedByTheWindowSum) {
  const array2d<float> x(2, 32, 3.0f);
  // Segments start at 0, 8 and 16 of 32 samples, giving 3 segments. With w = 0.5 - 0.5 cos(2 pi n
  // / 16), the window's DFT is 8 at bin 0, -4 at bin 1 and 0 beyond. Dividing by the window sum 8
  // therefore turns a constant 3 into 3, -1.5 and 0.
  const stft_result z = stft(x.view(), 16, 8, 1.0);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t j = 0; j < z.times.size(); ++j) {
      EXPECT_NEAR(z.z(r, 0, j).real(), 3.0f, 1e-6f);
      EXPECT_NEAR(z.z(r, 1, j).real(), -1.5f, 1e-6f);
      EXPECT_NEAR(std::abs(z.z(r, 2, j)), 0.0f, 1e-6f);
    }
}

// A one-sample Hann window is taken as [1], so the estimators see the bare
// samples instead of producing 0/0.
TEST(Spectral, OneSampleSegmentsAreUnwindowed) {
  const array2d<float> x = test_signal(2, 10);
  const double fs = 4.0;
  // With nperseg 1 each sample is its own segment, so there are 10 segments of a single bin.
  const stft_result z = stft(x.view(), 1, 0, fs);
  const welch_result p = welch_psd(x.view(), 1, 0, fs);
  const spectrogram_result s = spectrogram_psd(x.view(), 1, 0, fs);
  for (std::size_t r = 0; r < 2; ++r) {
    // Accumulated in double, so the reference mean adds no float rounding of its own.
    double mean_square = 0.0;
    for (std::size_t i = 0; i < 10; ++i) {
      const float v = x(r, i);
      // With window [1] and window sum 1, the single bin is the sample itself, compared exactly.
      EXPECT_EQ(z.z(r, 0, i), complex64(v, 0.0f));
      // Density scaling divides by fs times the sum of squared window values, here 4 times 1, so
      // each segment gives v squared over 4.
      EXPECT_FLOAT_EQ(s.s(r, 0, i), v * v / 4.0f);
      mean_square += v * v / 10.0;
    }
    // Welch averages the 10 one-sample densities, which gives the row's mean square over fs.
    EXPECT_NEAR(p.p(r, 0), mean_square / fs, 1e-6);
  }
}

// Rows are independent: every row of a multi-block matrix (256 + 256 + 8
// rows, all blocks parallel) equals the spectrum of that row alone.
TEST(Spectral, BlocksGiveTheSameRowsAsSingleRows) {
  // nperseg 10 with step 7 on 40 samples gives (40 - 10) / 7 + 1 = 5 segments of 6 bins, so 30
  // values per row.
  const array2d<float> x = test_signal(520, 40);
  const stft_result z = stft(x.view(), 10, 3, 1.0);
  const welch_result p = welch_psd(x.view(), 10, 3, 1.0);
  const spectrogram_result s = spectrogram_psd(x.view(), 10, 3, 1.0);
  // Values per row in the flat STFT and spectrogram layouts.
  const std::size_t bins = z.z.dim(1) * z.z.dim(2);
  for (std::size_t r = 0; r < x.rows(); ++r) {
    // A one-row view pointing into x's own storage, so the single-row run sees exactly the same
    // samples.
    const matrix_view<float> row{x.row(r), 1, x.cols()};
    const stft_result z1 = stft(row, 10, 3, 1.0);
    const welch_result p1 = welch_psd(row, 10, 3, 1.0);
    const spectrogram_result s1 = spectrogram_psd(row, 10, 3, 1.0);
    for (std::size_t e = 0; e < bins; ++e) {
      // The magnitude of the complex difference bounds both parts at once.
      ASSERT_NEAR(std::abs(z.z.data()[r * bins + e] - z1.z.data()[e]), 0.0f, 1e-6f) << "row " << r;
      ASSERT_NEAR(s.s.data()[r * bins + e], s1.s.data()[e], 1e-6f) << "row " << r;
    }
    for (std::size_t k = 0; k < p.p.cols(); ++k) ASSERT_NEAR(p.p(r, k), p1.p(0, k), 1e-6f) << "row " << r;
  }
}

TEST(Spectral, NoRowsGiveEmptyResultsWithAxes) {
  // No rows but 16 columns: there is no data to read, yet the columns still fix the segmentation.
  const matrix_view<float> none{nullptr, 0, 16};
  const stft_result z = stft(none, 8, 4, 1.0);
  // The axes come from the column count alone: 5 bins and (16 - 8) / 4 + 1 = 3 segments, even with
  // zero rows.
  EXPECT_EQ(z.z.shape(), (std::array<std::size_t, 3>{0, 5, 3}));
  EXPECT_EQ(z.freqs.size(), 5u);
  EXPECT_EQ(z.times.size(), 3u);
  EXPECT_EQ(welch_psd(none, 8, 4, 1.0).p.rows(), 0u);
  EXPECT_EQ(spectrogram_psd(none, 8, 4, 1.0).s.size(), 0u);
}

TEST(Spectral, InvalidSegmentationIsRefusedWithTheOperationsName) {
  using estimator = std::function<void(matrix_view<float>, std::size_t, std::size_t)>;
  // Wraps each estimator with fs fixed at 1.0, so one loop can run every bad case against all
  // three and compare the message prefix with the name.
  const std::vector<std::pair<std::string, estimator>> estimators{
      {"stft", [](matrix_view<float> x, std::size_t a, std::size_t b) { stft(x, a, b, 1.0); }},
      {"welch_psd", [](matrix_view<float> x, std::size_t a, std::size_t b) { welch_psd(x, a, b, 1.0); }},
      {"spectrogram_psd", [](matrix_view<float> x, std::size_t a, std::size_t b) { spectrogram_psd(x, a, b, 1.0); }},
  };
  const array2d<float> x = test_signal(2, 16);
  struct bad_case {
    // A segmentation the estimators must refuse, with the text expected after the estimator's
    // name.
    std::size_t nperseg, noverlap;
    const char* message;
  };
  // The overlap is checked first, so (32, 32) on 16 samples reports the overlap.
  const std::vector<bad_case> cases{{8, 8, ": invalid nperseg/noverlap"},
                                    {8, 9, ": invalid nperseg/noverlap"},
                                    {0, 0, ": invalid nperseg/noverlap"},
                                    {32, 32, ": invalid nperseg/noverlap"},
                                    {17, 4, ": nperseg cannot be greater than the length of the signals."}};
  // Every estimator is run against every case, so all three must validate in the same order and
  // word their errors the same way.
  for (const auto& [name, run] : estimators)
    for (const bad_case& c : cases) {
      try {
        run(x.view(), c.nperseg, c.noverlap);
        // Reached only when no exception was thrown. An exception of another type escapes the
        // catch and fails the test as well.
        ADD_FAILURE() << name << " accepted " << c.nperseg << "/" << c.noverlap;
      } catch (const std::invalid_argument& e) {
        // The message is the estimator's name followed by the case text, for example 'stft:
        // invalid nperseg/noverlap'.
        EXPECT_EQ(e.what(), name + c.message);
      }
    }
}
