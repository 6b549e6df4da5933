// Filtering and decimation against their defining properties and against
// results computed once with scipy.signal (filtfilt, decimate) and written in here.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/filtering.hpp"
#include "dsp/iir.hpp"

using namespace korvane;

namespace {

template <class Error, class F>
void expect_error(F f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

std::vector<double> samples(std::size_t n, double (*f)(double)) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = f(static_cast<double>(i));
  return x;
}

const std::vector<double> lp_b{0.018098933007514428, 0.05429679902254328, 0.05429679902254328, 0.018098933007514428};
const std::vector<double> lp_a{1.0, -1.7600418803431688, 1.182893262037831, -0.27805991763454646};

}  // namespace

TEST(Lfilter, ImpulseResponseFollowsTheRecursion) {
  std::vector<double> impulse(6, 0.0);
  impulse[0] = 1.0;
  const std::vector<double> b{1.0, 0.5}, a{1.0, -0.5};
  const std::vector<double> y = lfilter(b, a, impulse);
  // h[0] = 1, h[1] = 0.5 + 0.5, then halving.
  const std::vector<double> expected{1.0, 1.0, 0.5, 0.25, 0.125, 0.0625};
  ASSERT_EQ(y.size(), expected.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_DOUBLE_EQ(y[i], expected[i]);
  EXPECT_DOUBLE_EQ(lfilter(lp_b, lp_a, impulse)[0], lp_b[0]);
}

TEST(Lfilter, InitialStateContinuesAnInterruptedRun) {
  const std::vector<double> x = samples(40, [](double i) { return std::sin(0.4 * i) + 0.02 * i; });
  const std::vector<double> whole = lfilter(lp_b, lp_a, x);
  // Filtering the second half from the state reached after the first half
  // continues the run; the state is found by filtering zeros from zi.
  const std::vector<double> first(x.begin(), x.begin() + 20), second(x.begin() + 20, x.end());
  std::vector<double> state(3, 0.0);
  std::vector<double> y_first(20);
  lfilter_run(std::span<const double>(lp_b), std::span<const double>(lp_a), first.data(), 20, y_first.data(),
              std::span<double>(state));
  const std::vector<double> y_second = lfilter(lp_b, lp_a, second, std::span<const double>(state));
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_DOUBLE_EQ(y_first[i], whole[i]);
    EXPECT_DOUBLE_EQ(y_second[i], whole[20 + i]);
  }
}

TEST(Lfilter, ZiLengthMustMatchTheOrder) {
  const std::vector<double> x(5, 1.0), zi(2, 0.0);
  expect_error<std::invalid_argument>([&] { lfilter(lp_b, lp_a, x, std::span<const double>(zi)); },
                                      "lfilter: zi length mismatch");
}

TEST(Lfilter, LanesComputeExactlyWhatOneRowComputes) {
  const tf_coeffs band = butter_bandpass(5.0, 15.0, 100.0);
  for (const tf_coeffs& tf : {tf_coeffs{lp_b, lp_a}, band}) {
    const std::vector<float> x0 = [] {
      std::vector<float> v(64);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(0.3 * i));
      return v;
    }();
    const std::vector<float> x1(64, 2.5f);
    std::vector<float> y0(64), y1(64), single(64);
    const float* x[2] = {x0.data(), x1.data()};
    float* y[2] = {y0.data(), y1.data()};
    ASSERT_TRUE(lfilter_lanes_from_rest<2>(std::span<const double>(tf.b), std::span<const double>(tf.a), x, 64, y));
    for (const auto& [input, output] : {std::pair{&x0, &y0}, std::pair{&x1, &y1}}) {
      std::vector<double> state(tf.b.size() - 1, 0.0);
      lfilter_run(std::span<const double>(tf.b), std::span<const double>(tf.a), input->data(), 64, single.data(),
                  std::span<double>(state));
      EXPECT_EQ(*output, single);
    }
  }
}

TEST(OddExtend, MirrorsThroughTheEndSamples) {
  const std::vector<double> x{1.0, 2.0, 4.0, 7.0};
  const std::vector<double> expected{-5.0, -2.0, 0.0, 1.0, 2.0, 4.0, 7.0, 10.0, 12.0, 13.0};
  EXPECT_EQ(odd_extend(x, 3), expected);
  EXPECT_EQ(odd_extend(x, 0), x);
  EXPECT_THROW(odd_extend(x, 4), std::invalid_argument);
}

TEST(Filtfilt, MatchesReference) {
  const std::vector<double> x{0.0,
                              0.3955202066613396,
                              0.7646424733950354,
                              1.0833269096274833,
                              1.3320390859672262,
                              1.4974949866040546,
                              1.5738476308781952,
                              1.5632093666488738,
                              1.4754631805511509,
                              1.3273798802338301,
                              1.1411200080598671,
                              0.9422543058567519,
                              0.7574795567051481,
                              0.6122338408160263,
                              0.5284242275864119,
                              0.522469882334903,
                              0.6038353911641594,
                              0.7741853176722677,
                              1.0272355124440122,
                              1.3493144574023626};
  const std::vector<double> expected{
      -0.0019521346703159567, 0.3918981346371499, 0.7592318123486266, 1.076321085658548,  1.3240003179490318,
      1.4892191157970696,     1.5660977244368848, 1.5564183523526425, 1.4695323123227908, 1.3217053009737292,
      1.1349461804856227,     0.9353600146408844, 0.751040598457063,  0.6094973118145558, 0.5346380594486718,
      0.5434489856262379,     0.6427437725694318, 0.8266640290964442, 1.0758706360125456, 1.3593430965459739};
  const std::vector<double> y = filtfilt(lp_b, lp_a, x);
  ASSERT_EQ(y.size(), expected.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-12) << "sample " << i;
}

TEST(Filtfilt, NeedsMoreThanThreePaddingLengths) {
  EXPECT_EQ(filtfilt(lp_b, lp_a, std::vector<double>(13, 1.0)).size(), 13u);
  expect_error<std::invalid_argument>([] { filtfilt(lp_b, lp_a, std::vector<double>(12, 1.0)); },
                                      "filtfilt: input length must be greater than 3*max(len(a), len(b))");
}

TEST(Filtfilt, ConstantInputPassesAtDcGain) {
  const std::vector<double> y = filtfilt(lp_b, lp_a, std::vector<double>(30, 2.0));
  for (double v : y) EXPECT_NEAR(v, 2.0, 1e-12);
}

TEST(SolveLinear, PivotsAndSolves) {
  const std::vector<double> swapped{0.0, 1.0, 1.0, 0.0};
  const std::vector<double> rhs{3.0, 5.0};
  EXPECT_EQ(solve_linear(swapped, 2, rhs), (std::vector<double>{5.0, 3.0}));

  // Small leading pivot: without row exchanges the elimination loses the answer.
  const std::vector<double> a{1e-20, 1.0, 2.0, 1.0, 1.0, 3.0, 2.0, -1.0, 1.0};
  const std::vector<double> expected{1.0, -2.0, 0.5};
  std::vector<double> b(3, 0.0);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) b[r] += a[r * 3 + c] * expected[c];
  const std::vector<double> x = solve_linear(a, 3, b);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected[i], 1e-12);
  EXPECT_TRUE(solve_linear({}, 0, {}).empty());
}

TEST(SolveLinear, SingularOrNanPivotFails) {
  const std::vector<double> zero_column{1.0, 0.0, 2.0, 0.0};
  expect_error<std::runtime_error>(
      [&] {
        solve_linear(zero_column, 2, std::vector<double>{1.0, 1.0});
      },
      "solve_linear: singular system");
  const std::vector<double> with_nan{NAN, 1.0, 1.0, 1.0};
  EXPECT_THROW(solve_linear(with_nan, 2, std::vector<double>{1.0, 1.0}), std::runtime_error);
  EXPECT_THROW(solve_linear(zero_column, 3, std::vector<double>{1.0, 1.0, 1.0}), std::invalid_argument);
}

TEST(Sosfilt, CascadeEqualsTheProductTransferFunction) {
  const sos_matrix sos = cheby1_sos(4, 0.05, 0.3);
  ASSERT_EQ(sos.size(), 2u);
  // The same filter as one transfer function: multiply the section polynomials.
  auto multiply = [](const std::vector<double>& p, const std::vector<double>& q) {
    std::vector<double> r(p.size() + q.size() - 1, 0.0);
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
    return r;
  };
  const std::vector<double> b = multiply({sos[0][0], sos[0][1], sos[0][2]}, {sos[1][0], sos[1][1], sos[1][2]});
  const std::vector<double> a = multiply({sos[0][3], sos[0][4], sos[0][5]}, {sos[1][3], sos[1][4], sos[1][5]});
  const std::vector<double> x = samples(50, [](double i) { return std::cos(0.7 * i) + (i == 3 ? 5.0 : 0.0); });

  std::vector<double> state(4, 0.0);
  const std::vector<double> y = sosfilt(sos, x, state);
  const std::vector<double> reference = lfilter(b, a, x);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], reference[i], 1e-12) << "sample " << i;

  // The final state continues the run.
  std::vector<double> fresh(4, 0.0);
  const std::vector<double> head(x.begin(), x.begin() + 25), tail(x.begin() + 25, x.end());
  sosfilt(sos, head, fresh);
  const std::vector<double> continued = sosfilt(sos, tail, fresh);
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_DOUBLE_EQ(continued[i], y[25 + i]);

  std::vector<double> short_state(3, 0.0);
  EXPECT_THROW(sosfilt(sos, x, short_state), std::invalid_argument);
}

TEST(Decimate, MatchesReference) {
  const std::vector<double> x =
      samples(61, [](double j) { return std::cos(0.05 * j) + 0.5 * std::sin(1.3 * j) + 0.01 * j; });
  const std::vector<double> expected{
      0.9929767136253725,   1.006056191156576,    1.004050636229869,   0.9827617051634706,  0.9335995396607704,
      0.8742878695478087,   0.7947809143966083,   0.6973609521764661,  0.6006916130896738,  0.4798100936931304,
      0.36854366258663296,  0.24953499443195198,  0.12461921112054092, 0.03011892303812113, -0.10073598342709972,
      -0.16416219772103374, -0.26633460001254305, -0.3231747201291055, -0.3336901520286457, -0.4616552572491843,
      -0.13251774448228001};
  const std::vector<double> y = decimate(x, 3);
  ASSERT_EQ(y.size(), expected.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-10) << "sample " << i;
}

TEST(Decimate, OutputLengthAndShortInputs) {
  EXPECT_EQ(decimate(std::vector<double>(28, 1.0), 2).size(), 14u);
  EXPECT_EQ(decimate(std::vector<double>(29, 1.0), 2).size(), 15u);
  expect_error<std::invalid_argument>([] { decimate(std::vector<double>(27, 1.0), 2); }, "decimate: input too short");
  EXPECT_EQ(decimate(std::vector<double>(100, 1.0), 1000).size(), 1u);
  // q <= 1 is a plain copy, without a length condition.
  const std::vector<double> x{3.0, -1.0, 2.0};
  EXPECT_EQ(decimate(x, 0), x);
  EXPECT_EQ(decimate(x, 1), x);
}

TEST(Decimate, ConstantSignalComesOutAtTwiceTheDcGain) {
  for (std::size_t q : {2, 3, 5}) {
    const std::vector<double> y = decimate(std::vector<double>(100, 7.0), q);
    for (double v : y) EXPECT_NEAR(v, 7.0 * std::pow(10.0, -0.005), 1e-10) << "q " << q;
  }
}

TEST(Decimate, DecimatorRunsAnyInputTypeLikeDecimate) {
  const std::vector<double> x = samples(50, [](double i) { return std::round(40 * std::sin(0.2 * i)); });
  std::vector<signed char> narrow(x.begin(), x.end());
  const decimator d(50, 4);
  EXPECT_EQ(d.input_length(), 50u);
  ASSERT_EQ(d.output_length(), 13u);
  decimator::workspace workspace = d.make_workspace();
  std::vector<double> out(13);
  d.run(narrow.data(), out.data(), workspace);
  EXPECT_EQ(out, decimate(x, 4));
  EXPECT_THROW(decimator(27, 2), std::invalid_argument);

  decimator::workspace other = decimator(40, 4).make_workspace();
  d.run(narrow.data(), out.data(), other);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
}
